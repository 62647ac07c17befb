#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "fakes/temp_folder.h"

namespace mirtal::testing {

// Points the user's own folders (configuration, cache, data) into root for the life of the
// object and back afterwards: the XDG variables on Linux, the known folders on Windows.
class RedirectedUserFolders {
 public:
  explicit RedirectedUserFolders(const std::filesystem::path& root);
  ~RedirectedUserFolders() {
    for (auto it = restore_.rbegin(); it != restore_.rend(); ++it) (*it)();
  }
  RedirectedUserFolders(const RedirectedUserFolders&) = delete;
  RedirectedUserFolders& operator=(const RedirectedUserFolders&) = delete;

 private:
  std::vector<std::function<void()>> restore_;
};

// A fresh folder tree standing in for the user's home: the user's folders point into it for
// the life of the object.
class TempHome {
 public:
  TempHome() : folders_(home_.path()) {}

  const std::filesystem::path& root() const { return home_.path(); }

 private:
  TempFolder home_{std::filesystem::temp_directory_path(), "mirtal-home-"};
  RedirectedUserFolders folders_;
};

}  // namespace mirtal::testing
