#include "util/ip_address.h"

#include <openssl/asn1.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace mirtal {

namespace {

// Four decimal numbers up to 255, without leading zeros. OpenSSL's own reader stops after
// the fourth number and would take "1.2.3.4.5" or "1.2.3.4x" for 1.2.3.4.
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
  std::string owned(text);
  std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> raw(a2i_IPADDRESS(owned.c_str()),
                                                                            ASN1_OCTET_STRING_free);
  if (!raw) return std::nullopt;
  const unsigned char* data = ASN1_STRING_get0_data(raw.get());
  int length = ASN1_STRING_length(raw.get());

  IpAddress address;
  address.text_ = std::move(owned);
  if (length == 4) {
    address.bytes_[10] = address.bytes_[11] = 0xff;
    std::memcpy(address.bytes_.data() + 12, data, 4);
  } else if (length == 16) {
    std::memcpy(address.bytes_.data(), data, 16);
  } else {
    return std::nullopt;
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
