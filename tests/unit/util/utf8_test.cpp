#include "util/utf8.h"

#include <gtest/gtest.h>

namespace mirtal {
namespace {

TEST(Utf8, InvalidSequencesAreDroppedAndValidTextKept) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"\xD0\x9C\xD0\xB8\xD1\x80\xD1\x82\xD0\xB0\xD0\xBB \xF0\x9F\x9A\x80",
       "\xD0\x9C\xD0\xB8\xD1\x80\xD1\x82\xD0\xB0\xD0\xBB \xF0\x9F\x9A\x80"},
      {"cut \xF0\x9F\x9A", "cut "},
      {"\xA9tail", "tail"},
      {"cp1251 \xCF\xF0\xE8 ok", "cp1251  ok"},
      {"overlong \xC0\xAF surrogate \xED\xA0\x80 big \xF4\x90\x80\x80.", "overlong  surrogate  big ."},
      {std::string("nul\0kept", 8), std::string("nul\0kept", 8)},
  };
  for (const Case& c : cases) EXPECT_EQ(dropInvalidUtf8(c.in), c.out) << c.in;
}

TEST(Utf8, PathsNamedInUtf8KeepTheirName) {
  auto utf8Of = [](const std::filesystem::path& path) {
    std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
  };
  const std::string folder = "\xD0\x9C\xD0\xB8\xD1\x80\xD1\x82\xD0\xB0\xD0\xBB VPN";
  EXPECT_EQ(utf8Of(pathFromUtf8("C:/Program Files/" + folder)), "C:/Program Files/" + folder);
  EXPECT_EQ(utf8Of(pathFromUtf8("C:/Program Files/" + folder).filename()), folder);
  EXPECT_EQ(utf8Of(pathFromUtf8("cut \xF0\x9F\x9A")), "cut ");
}

}  // namespace
}  // namespace mirtal
