#include "util/address_bytes.h"

#include <cstddef>

#include <winsock2.h>
#include <ws2tcpip.h>

namespace mirtal {

namespace {

template <int Family, std::size_t Size>
std::optional<std::array<std::uint8_t, Size>> read(const std::string& text) {
  std::array<std::uint8_t, Size> bytes{};
  if (inet_pton(Family, text.c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}

}  // namespace

std::optional<std::array<std::uint8_t, 4>> readIpv4(const std::string& text) { return read<AF_INET, 4>(text); }
std::optional<std::array<std::uint8_t, 16>> readIpv6(const std::string& text) { return read<AF_INET6, 16>(text); }

}  // namespace mirtal
