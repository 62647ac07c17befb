#pragma once

#include <array>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/random.h"

namespace mirtal::testing {

// A fresh private folder under the temporary folder, removed with everything in it.
class TempFolder {
 public:
  TempFolder() : TempFolder(std::filesystem::temp_directory_path()) {}
  // Under a chosen folder; the name starts with prefix.
  explicit TempFolder(const std::filesystem::path& parent, const std::string& prefix = "mirtal-test-") {
    // A random name that nobody else holds yet, readable by its owner alone.
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::array<unsigned char, 6> bytes{};
      if (!fillSecureRandom(bytes)) throw std::runtime_error("TempFolder: no random bytes");
      std::string name = prefix;
      for (unsigned char b : bytes) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", b);
        name += hex;
      }
      std::error_code error;
      if (std::filesystem::create_directory(parent / name, error)) {
        path_ = parent / name;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, error);
        if (error) throw std::system_error(error, "TempFolder: permissions");
        return;
      }
      if (error) throw std::system_error(error, "TempFolder: create_directory");
    }
    throw std::runtime_error("TempFolder: no free name under " + parent.string());
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace mirtal::testing
