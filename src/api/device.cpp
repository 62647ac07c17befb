#include "api/device.h"

#include <array>
#include <cstdio>

#include "platform/sha256.h"
#include "util/text.h"

namespace mirtal {

namespace {
// Fixed for good: changing it changes every device's identifier as the service sees it.
constexpr std::string_view kDeviceSalt = "mirtal-device1:";
static_assert(kDeviceSalt.size() == 15 && kDeviceSalt.back() == ':');
}  // namespace

std::string deviceHWID(const std::optional<std::string>& machineId, std::string_view hostName) {
  std::string source = machineId && !machineId->empty() ? *machineId : std::string(hostName);
  std::string salted = std::string(kDeviceSalt) + toLowerAscii(source);
  Sha256Digest digest = sha256(salted);
  std::string hex;
  for (size_t i = 0; i < 16; ++i) {
    std::array<char, 3> byte{};
    std::snprintf(byte.data(), byte.size(), "%02x", digest[i]);
    hex += byte.data();
  }
  return hex;
}

std::string deviceName(std::string_view hostName) {
  if (hostName.empty()) return "Windows";
  return "Windows \u00b7 " + std::string(hostName);
}

DeviceIdentity deviceIdentity(const std::optional<std::string>& machineId, std::string_view hostName) {
  return {deviceHWID(machineId, hostName), deviceName(hostName)};
}

}  // namespace mirtal
