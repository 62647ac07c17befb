#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace mirtal {

// Nesting deeper than this is refused: writing or freeing such a value recurses once per
// level, so untrusted input must not choose the depth.
inline constexpr int kMaxJsonDepth = 10000;

// Parses untrusted JSON text; nullopt when it is not well-formed UTF-8 JSON or nests deeper
// than maxDepth. Never throws.
std::optional<nlohmann::json> readJson(std::string_view text, int maxDepth = kMaxJsonDepth);

}  // namespace mirtal
