#include "util/jsonread.h"

#include <gtest/gtest.h>

namespace mirtal {
namespace {

std::string nestedArrays(int levels, std::string_view inside = "") {
  auto count = static_cast<std::size_t>(levels);
  return std::string(count, '[') + std::string(inside) + std::string(count, ']');
}

std::string nestedObjects(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += "{\"k\":";
  text += "1";
  for (int i = 0; i < levels; ++i) text += "}";
  return text;
}

TEST(ReadJson, CountsEveryObjectAndArrayLevelUpToTheLimitAndRefusesBrokenText) {
  struct Case {
    std::string name, text;
    bool accepted;
  } cases[] = {
      {"empty arrays at the limit", nestedArrays(4), true},
      {"empty arrays past it", nestedArrays(5), false},
      {"a value inside the deepest level", nestedArrays(4, "1"), true},
      {"an empty object inside", nestedArrays(4, "{}"), false},
      {"objects at the limit", nestedObjects(4), true},
      {"objects past it", nestedObjects(5), false},
      {"a scalar", "\"text\"", true},
      {"a million levels", nestedArrays(1'000'000), false},
      {"a string that is not UTF-8", "[\"\xC3\x28\"]", false},
      {"cut short", "[1,", false},
      {"nothing", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readJson(c.text, 4).has_value(), c.accepted);
  }
}

// Reading must stay linear in the number of values: the library's own depth hook searched the
// whole array at the end of every object in it.
TEST(ReadJson, ReadsALongArrayOfObjects) {
  std::string text = "[{}";
  for (int i = 1; i < 200'000; ++i) text += ",{}";
  text += "]";
  auto value = readJson(text, 4);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->size(), 200'000u);
}

}  // namespace
}  // namespace mirtal
