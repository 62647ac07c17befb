#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace mirtal {

std::string_view trimSpace(std::string_view s);
std::string toLowerAscii(std::string_view s);
bool startsWith(std::string_view s, std::string_view prefix);
bool containsIgnoringAsciiCase(std::string_view haystack, std::string_view needle);
// Two lower-case hexadecimal digits per byte.
std::string lowerHex(std::span<const std::uint8_t> bytes);

}  // namespace mirtal
