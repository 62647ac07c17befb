#include "api/device.h"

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
  return lowerHex(std::span(digest).first<16>());
}

std::string deviceName(std::string_view hostName) {
  if (hostName.empty()) return "Windows";
  return "Windows \u00b7 " + std::string(hostName);
}

DeviceIdentity deviceIdentity(const std::optional<std::string>& machineId, std::string_view hostName) {
  return {deviceHWID(machineId, hostName), deviceName(hostName)};
}

}  // namespace mirtal
