#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include "fakes/scoped_env.h"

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
    env_.set("XDG_CONFIG_HOME", (root_ / "config").string());
    env_.set("XDG_CACHE_HOME", (root_ / "cache").string());
    env_.set("XDG_DATA_HOME", (root_ / "data").string());
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  ScopedEnv env_;
};

}  // namespace mirtal::testing
