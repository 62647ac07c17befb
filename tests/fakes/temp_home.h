#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <string>

namespace mirtal::testing {

// A fresh folder tree standing in for the user's home: the XDG folders point into it for the
// life of the object and are restored afterwards.
class TempHome {
 public:
  TempHome() {
    static int counter = 0;
    root_ = std::filesystem::temp_directory_path() /
            ("mirtal-home-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    std::filesystem::create_directories(root_);
    for (const char* name : kVariables) {
      const char* old = std::getenv(name);
      saved_[index(name)] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  }
  ~TempHome() {
    for (const char* name : kVariables) {
      if (const auto& old = saved_[index(name)]) ::setenv(name, old->c_str(), 1);
      else ::unsetenv(name);
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }

 private:
  static constexpr const char* kVariables[] = {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"};
  static std::size_t index(const char* name) {
    for (std::size_t i = 0; i < std::size(kVariables); ++i)
      if (std::string_view(kVariables[i]) == name) return i;
    return 0;
  }
  std::filesystem::path root_;
  std::optional<std::string> saved_[std::size(kVariables)];
};

}  // namespace mirtal::testing
