#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mirtal {

// The two values the service counts devices by. Computed once from what the platform
// reports (machine id, host name) and unchanged for the rest of the run.
struct DeviceIdentity {
  std::string hwid;
  std::string name;
};

// 32 lower-case hex characters: the start of SHA-256 over the salted, lower-cased machine
// id, or the host name when the machine id is missing or empty.
std::string deviceHWID(const std::optional<std::string>& machineId, std::string_view hostName);

// "Windows · " and the host name; just "Windows" without one.
std::string deviceName(std::string_view hostName);

DeviceIdentity deviceIdentity(const std::optional<std::string>& machineId, std::string_view hostName);

}  // namespace mirtal
