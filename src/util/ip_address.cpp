#include "util/ip_address.h"

#include <algorithm>
#include <string>

#include "util/address_bytes.h"

namespace mirtal {

namespace {

// Four decimal numbers up to 255, without leading zeros. Readers of addresses differ on
// what else they take (leading zeros, fewer numbers, trailing text); this is the one form.
bool isDottedQuad(std::string_view text) {
  int parts = 0;
  while (true) {
    std::size_t end = std::min(text.find('.'), text.size());
    std::string_view part = text.substr(0, end);
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos ||
        (part.size() > 1 && part[0] == '0') || std::stoi(std::string(part)) > 255)
      return false;
    ++parts;
    if (end == text.size()) return parts == 4;
    text.remove_prefix(end + 1);
  }
}

bool looksLikeAddress(std::string_view text) {
  if (text.empty() || text.size() > 45) return false;
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return isDottedQuad(text);
  // IPv6, perhaps with an IPv4 address in its last 32 bits.
  std::string_view head = text.substr(0, colon + 1), tail = text.substr(colon + 1);
  if (head.find_first_not_of("0123456789abcdefABCDEF:") != std::string_view::npos) return false;
  if (tail.find('.') != std::string_view::npos) return isDottedQuad(tail);
  return tail.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  if (!looksLikeAddress(text)) return std::nullopt;
  IpAddress address;
  address.text_ = std::string(text);
  if (text.find(':') == std::string_view::npos) {
    auto ipv4 = readIpv4(address.text_);
    if (!ipv4) return std::nullopt;
    address.bytes_[10] = address.bytes_[11] = 0xff;
    std::copy(ipv4->begin(), ipv4->end(), address.bytes_.begin() + 12);
  } else {
    auto ipv6 = readIpv6(address.text_);
    if (!ipv6) return std::nullopt;
    address.bytes_ = *ipv6;
  }
  return address;
}

bool IpAddress::isLoopback() const {
  constexpr std::array<std::uint8_t, 16> kIpv6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  bool mappedIpv4 = std::all_of(bytes_.begin(), bytes_.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                    bytes_[10] == 0xff && bytes_[11] == 0xff;
  return bytes_ == kIpv6Loopback || (mappedIpv4 && bytes_[12] == 127);
}

bool isLoopbackAddress(std::string_view text) {
  auto address = IpAddress::parse(text);
  return address && address->isLoopback();
}

}  // namespace mirtal
