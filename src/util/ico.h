#pragma once

#include <string_view>
#include <vector>

#include "util/error.h"

namespace mirtal {

// One image of an icon file: a PNG stream, or a bitmap (DIB) without its file header.
struct IcoImage {
  int width = 0, height = 0;
  std::string_view data;  // inside the file's bytes
};

// The images of an icon file (.ico), in the file's order; an error for anything else or for an
// entry that points outside the file.
Result<std::vector<IcoImage>> icoImages(std::string_view file);

// Of the images, the smallest that is at least `size` pixels wide, else the largest; none
// from an empty list.
const IcoImage* closestIcoImage(const std::vector<IcoImage>& images, int size);

}  // namespace mirtal
