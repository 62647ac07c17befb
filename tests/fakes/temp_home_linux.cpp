#include <cstdlib>
#include <optional>
#include <string>

#include "fakes/environment.h"
#include "fakes/temp_home.h"

namespace mirtal::testing {

RedirectedUserFolders::RedirectedUserFolders(const std::filesystem::path& root) {
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"}) {
    const char* old = std::getenv(name);
    restore_.push_back([name, old = old ? std::optional<std::string>(old) : std::nullopt] {
      setEnvironmentVariable(name, old);
    });
  }
  setEnvironmentVariable("XDG_CONFIG_HOME", (root / "config").string());
  setEnvironmentVariable("XDG_CACHE_HOME", (root / "cache").string());
  setEnvironmentVariable("XDG_DATA_HOME", (root / "data").string());
}

}  // namespace mirtal::testing
