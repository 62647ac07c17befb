#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mirtal::testing {

// A member as a ZIP reader finds it through the central directory.
struct ZipMember {
  std::string name;
  std::string data;  // inflated and checked against its CRC-32
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint16_t extraLength = 0;  // local header and central directory together
};

// Reads a whole archive the way unzip does: the end record, the central directory, then each
// local header. Adds a gtest failure and returns what it could read when anything is off.
std::vector<ZipMember> readZip(std::string_view archive);

}  // namespace mirtal::testing
