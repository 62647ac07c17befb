#include "util/ico.h"

#include <gtest/gtest.h>

#include "app/tray.h"

namespace mirtal {
namespace {

TEST(AppIcon, HoldsSixFullColourImages) {
  auto images = icoImages(appIcon());
  ASSERT_TRUE(images) << images.error().text();
  std::vector<int> sizes;
  for (const IcoImage& image : *images) {
    sizes.push_back(image.width);
    // 32 bits a pixel: a PNG of 8-bit RGBA (colour type 6), or a bitmap of 32 bits.
    const bool png = image.data.starts_with("\x89PNG");
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(image.data.at(at)); };
    if (png)
      EXPECT_TRUE(byte(24) == 8 && byte(25) == 6) << image.width;
    else
      EXPECT_EQ(byte(14), 32) << image.width;
  }
  EXPECT_EQ(sizes, (std::vector<int>{256, 128, 64, 48, 32, 16}));
  EXPECT_EQ(closestIcoImage(*images, 20)->width, 32);
  EXPECT_EQ(closestIcoImage(*images, 300)->width, 256);
}

TEST(IcoImages, RefusesWhatIsNotAnIconFile) {
  std::string cut(appIcon());
  cut.resize(cut.size() - 10);
  for (const auto& [bytes, why] : std::vector<std::pair<std::string, std::string>>{
           {"", "empty"},
           {"\x89PNG\r\n\x1a\n", "a PNG"},
           {std::string("\0\0\1\0\0\0", 6), "no images"},
           {std::string("\0\0\1\0\1\0", 6), "table cut short"},
           {cut, "the last image cut short"}}) {
    auto images = icoImages(bytes);
    ASSERT_FALSE(images) << why;
    EXPECT_TRUE(images.error().text().starts_with("bad_icon")) << why;
  }
}

}  // namespace
}  // namespace mirtal
