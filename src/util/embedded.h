#pragma once

#include <span>
#include <string_view>

namespace mirtal {

// A file carried in the executable's own data, by its path relative to the embedded folder.
struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};

// The page's files (index.html, scripts, styles, images).
std::span<const EmbeddedFile> frontendFiles();
// The program's own files outside the page (assets/: the icon).
std::span<const EmbeddedFile> assetFiles();

}  // namespace mirtal
