#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/jsonread.h"

namespace mirtal::testing {

struct SpoiledJson {
  std::string name, text;
};

// The document before + <value> + after, spoiled three ways that every reader of stored or
// untrusted JSON must refuse whole: the value nested past the reading limit, the value a string
// that is not UTF-8, and the document cut short. Put the value where the reader would take any
// value, so that only the reading itself can refuse it.
inline std::vector<SpoiledJson> spoiledJson(std::string_view before, std::string_view after) {
  const auto levels = static_cast<std::size_t>(kMaxJsonDepth) + 1;
  const std::string nested = std::string(levels, '[') + std::string(levels, ']');
  std::string whole = std::string(before) + "\"x\"" + std::string(after);
  whole.pop_back();
  return {
      {"nested past the limit", std::string(before) + nested + std::string(after)},
      {"not UTF-8", std::string(before) + "\"\xC3\x28\"" + std::string(after)},
      {"cut short", whole},
  };
}

}  // namespace mirtal::testing
