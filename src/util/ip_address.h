#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirtal {

// An IPv4 or IPv6 address. IPv4 addresses are kept in their IPv4-mapped IPv6 form, so an
// address equals its mapped form whichever way it was written.
class IpAddress {
 public:
  // nullopt unless the whole text is one IPv4 or IPv6 address.
  static std::optional<IpAddress> parse(std::string_view text);

  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  // The text it was parsed from.
  const std::string& text() const { return text_; }

  // 127.0.0.0/8 (in either form) or ::1: this computer itself.
  bool isLoopback() const;

  friend bool operator==(const IpAddress& a, const IpAddress& b) { return a.bytes_ == b.bytes_; }

 private:
  std::array<std::uint8_t, 16> bytes_{};
  std::string text_;
};

// Whether the text is a literal address of this computer's loopback; host names and
// anything else that is not a plain address are not.
bool isLoopbackAddress(std::string_view text);

}  // namespace mirtal
