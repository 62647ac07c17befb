#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace mirtal {

// The system's reader of numeric addresses: the bytes of a dotted IPv4 address or of an IPv6
// address in any of its textual forms, in network order; nullopt for anything else.
std::optional<std::array<std::uint8_t, 4>> readIpv4(const std::string& text);
std::optional<std::array<std::uint8_t, 16>> readIpv6(const std::string& text);

}  // namespace mirtal
