#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace mirtal::testing {

// A fresh private folder under the temporary folder, removed with everything in it.
class TempFolder {
 public:
  TempFolder() : TempFolder(std::filesystem::temp_directory_path()) {}
  // Under a chosen folder; the name starts with prefix.
  explicit TempFolder(const std::filesystem::path& parent, const std::string& prefix = "mirtal-test-") {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      const auto candidate = parent / (prefix + std::to_string(random()));
      std::error_code ec;
      // Made by this call alone: a folder that is there already is another's.
      if (std::filesystem::create_directory(candidate, ec)) {
        std::filesystem::permissions(candidate, std::filesystem::perms::owner_all, ec);
        path_ = candidate;
        return;
      }
      if (ec) throw std::system_error(ec, "create " + candidate.string());
    }
    throw std::system_error(std::make_error_code(std::errc::file_exists), "no fresh folder under " + parent.string());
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
