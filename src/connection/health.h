#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "connection/connection.h"
#include "state/hub.h"
#include "util/context.h"
#include "util/error.h"
#include "util/ip_address.h"

namespace mirtal {

// The health loop's sense of time: the wall clock, so that time spent asleep counts and a
// computer waking up is noticed, and the pause between cycles. Tests drive both.
class HealthClock {
 public:
  virtual ~HealthClock() = default;
  virtual std::chrono::system_clock::time_point now() = 0;
  // Pauses for the time; false when life ended first.
  virtual bool sleep(std::chrono::milliseconds time, const Context& life) = 0;
};

// The system's wall clock and a real pause.
HealthClock& systemHealthClock();

// The exit probe through the live connection: through the proxy address (empty: straight
// out), within the limit, against the computer's own address.
using ExitProber = std::function<Result<nlohmann::json>(const Context& ctx, const std::string& proxyAddress,
                                                        std::chrono::milliseconds limit,
                                                        const std::optional<IpAddress>& reference)>;

// How long one probe of the live connection may take; tests shorten them.
struct HealthTimings {
  std::chrono::milliseconds probeLimit{10'000};
  std::chrono::milliseconds probeLimitAfterWake{30'000};  // the network may still be waking too
};

// Keeps checking that traffic still leaves through the VPN, and brings a lost connection back:
// at most one automatic reconnect every two minutes, otherwise the connection ends with the
// reason of its loss.
class HealthMonitor {
 public:
  HealthMonitor(StateHub& hub, Connection& connection, HealthClock& clock, ExitProber probe,
                HealthTimings timings = {});
  HealthMonitor(const HealthMonitor&) = delete;
  HealthMonitor& operator=(const HealthMonitor&) = delete;

  // Watches the current connection until life ends: a probe at the first cycle after it came
  // up, then once a minute; a failed probe is repeated every cycle until three in a row (one
  // after a wake-up) call for a recovery.
  void run(const Context& life);

  // Reconnects the connection the record names, or ends it with the reason when the last
  // automatic reconnect was less than two minutes ago. Does nothing unless that connection is
  // still the live one and nobody else is recovering it.
  void recoverConnection(const ConnectionRecord& record, const std::string& reason);

 private:
  StateHub& hub_;
  Connection& connection_;
  HealthClock& clock_;
  ExitProber probe_;
  HealthTimings timings_;

  // Guarded by the state lock.
  ConnectionRecord recovering_;
  std::chrono::system_clock::time_point lastAutoReconnect_{};
};

}  // namespace mirtal
