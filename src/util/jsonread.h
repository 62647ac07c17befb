#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace mirtal {

// Nesting deeper than this is refused: writing or comparing such a value recurses once per
// level, so untrusted input must not choose the depth.
inline constexpr int kMaxJsonDepth = 10000;

// Parses untrusted JSON text; nullopt when it is not well-formed UTF-8 JSON or has more than
// maxDepth objects and arrays inside one another. Never throws.
std::optional<nlohmann::json> readJson(std::string_view text, int maxDepth = kMaxJsonDepth);

// The text under key in an object; empty when it is not an object, or the value is missing
// or not a string.
template <class Json>
std::string stringAt(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->template get<std::string>() : std::string();
}

}  // namespace mirtal
