#include "util/ico.h"

#include <cstdint>

namespace mirtal {

namespace {

std::uint32_t littleEndian(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = width; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

}  // namespace

// ICONDIR: reserved 0, type 1 (icon), count; then one 16-byte ICONDIRENTRY per image, whose
// width and height bytes hold 0 for 256 pixels.
Result<std::vector<IcoImage>> icoImages(std::string_view file) {
  constexpr std::size_t kHeader = 6, kEntry = 16;
  if (file.size() < kHeader || littleEndian(file, 0, 2) != 0 || littleEndian(file, 2, 2) != 1)
    return fail("bad_icon: not an icon file");
  const std::size_t count = littleEndian(file, 4, 2);
  if (count == 0 || file.size() < kHeader + count * kEntry) return fail("bad_icon: the image table is cut short");
  std::vector<IcoImage> images;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = kHeader + i * kEntry;
    const std::uint32_t size = littleEndian(file, entry + 8, 4);
    const std::uint32_t offset = littleEndian(file, entry + 12, 4);
    if (size == 0 || offset > file.size() || size > file.size() - offset)
      return fail("bad_icon: image " + std::to_string(i) + " lies outside the file");
    const auto pixels = [&](std::size_t at) {
      const int n = static_cast<unsigned char>(file[at]);
      return n == 0 ? 256 : n;
    };
    images.push_back({pixels(entry), pixels(entry + 1), file.substr(offset, size)});
  }
  return images;
}

const IcoImage* closestIcoImage(const std::vector<IcoImage>& images, int size) {
  const IcoImage* best = nullptr;
  for (const IcoImage& image : images) {
    if (!best) {
      best = &image;
      continue;
    }
    const bool fits = image.width >= size, bestFits = best->width >= size;
    if (fits != bestFits ? fits : (fits ? image.width < best->width : image.width > best->width)) best = &image;
  }
  return best;
}

}  // namespace mirtal
