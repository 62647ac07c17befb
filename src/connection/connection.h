#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/api.h"
#include "conflicts/conflicts.h"
#include "conflicts/sheet.h"
#include "connection/exit_probe.h"
#include "connection/node_probe.h"
#include "connection/servers.h"
#include "core/core_runner.h"
#include "state/hub.h"
#include "sysproxy/sysproxy.h"
#include "util/context.h"
#include "util/error.h"
#include "util/ip_address.h"

namespace mirtal {

// Names a connection: every successful attempt makes a new one, so whoever watches a
// connection tells whether it is still the current one by comparing these, not their content.
using ConnectionRecord = std::shared_ptr<const reportConnection>;

// How long each step of the latest attempt took, in milliseconds, by step name.
using ConnectTimingTable = std::map<std::string, std::int64_t>;

// Who can run the core, and what decides between them in TUN mode.
struct CoreRunners {
  coreRunner& own;      // the client's own core
  bool ownHasFolder;    // it runs from a protected folder of its own, so an elevated client may use it
  coreRunner& service;  // the core the privileged service runs
  std::function<bool()> elevated;                        // the client runs as the administrator
  std::function<bool(bool allowPrompt)> ensureService;  // the service of this build made ready
  std::function<bool()> serviceRepairable;  // the service could be installed or repaired from here
};

// The limits of the probes an attempt makes; tests shorten them.
struct ConnectTimings {
  std::chrono::milliseconds directProbe{3'000};    // the computer's own address
  std::chrono::milliseconds nodeProbes{3'000};     // reaching the configuration's nodes
  std::chrono::milliseconds verifyTunnel{20'000};  // traffic through the new tunnel
  ProbeTiming probe{};                             // the exit probe's own retry pace
};

// What an attempt needs besides the service and the runners.
struct ConnectionLinks {
  std::function<std::vector<Conflict>()> scan;  // the conflicting programs running now
  std::function<void()> showWindow;             // brings the window to the front
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
};

// What a failed or slow connection leaves for the diagnostic report.
struct ConnectionDiagnostics {
  std::string probeError;
  ConnectTimingTable timings;
  std::vector<NodeProbe> nodeProbes;
  std::optional<IpAddress> directIP;
};

// The connect sequence: from "idle" through "connecting" to "connected" or "error", and back.
// An attempt stops whatever ran before, measures the computer's own address, fetches the
// chosen server's configuration, picks the runner, starts the core and proves that traffic
// leaves through it before it calls the connection up. Attempts and disconnects take turns
// on the connect lock; the page's state changes only under the state lock.
class Connection {
 public:
  Connection(StateHub& hub, std::shared_ptr<const API> api, ServerList& servers, ConflictSheet& sheet,
             CoreRunners runners, SystemProxy* systemProxy, ConnectionLinks links, ConnectTimings timings = {});
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One attempt in mode "tun" or "proxy" (anything else counts as "tun"). With a recovery
  // record it reconnects only that connection, if it is still the current one. Returns the
  // code for the page: "conflicts" when the sheet opened instead, the failure's code, or
  // empty (connected, cancelled, or refused because something else is under way).
  std::string connect(const std::string& mode, bool ignoreConflicts, const ConnectionRecord& recovery = nullptr);

  // Cancels a running attempt, stops the core and puts the user's proxy settings back; the
  // phase becomes "idle", or "error" with a non-empty error text. With a record it ends only
  // that connection, if it is still the current one. Without a record it waits for a
  // disconnect already under way.
  void stopConnection(const ConnectionRecord& record, const std::string& error);

  // No attempt starts from now on; the connection, if any, is stopped.
  void quit();
  bool quitting() const;
  // Runs fn while no attempt and no disconnect runs (holding the connect lock).
  void whileNoAttempt(const std::function<void()>& fn);

  // What the health monitor watches: the current connection and how to probe through it.
  struct Watch {
    bool connected = false;
    ConnectionRecord record;
    std::string proxyAddress;  // empty in TUN mode
    std::optional<IpAddress> directIP;
  };
  Watch watch() const;
  // The connection the latest success made; none before the first one in this run.
  ConnectionRecord current() const;

  // Only under the state lock (inside StateHub::update): whether new work on the connection
  // must stay away because the program is quitting or a disconnect runs.
  bool stoppingLocked() const;
  // Only under the state lock: the record names the live connection, no disconnect running.
  bool isLiveLocked(const State& state, const ConnectionRecord& record) const;

  ConnectionDiagnostics diagnostics() const;

  // The exit probe of this connection's service (its whoami, the origin that answered last
  // first): through the proxy address (empty: straight out), within the limit, against the
  // reference address.
  Result<nlohmann::json> probeExit(const Context& ctx, const std::string& proxyAddress,
                                   std::chrono::milliseconds limit, const std::optional<IpAddress>& reference) const;

 private:
  struct DirectAddressProbe;
  class Stepper;

  Result<nlohmann::json> startVerified(const Context& ctx, const nlohmann::json& served, const std::string& mode,
                                       DirectAddressProbe& direct, Stepper& steps);
  Result<coreRunner*> tunRunner();
  void stopCore();
  std::string failConnect(const Context& ctx, const Error& error, bool offerProxy);

  StateHub& hub_;
  std::shared_ptr<const API> api_;
  ServerList& servers_;
  ConflictSheet& sheet_;
  CoreRunners runners_;
  SystemProxy* systemProxy_;
  ConnectionLinks links_;
  ConnectTimings timings_;

  // Serialises attempts and disconnects; taken before the state lock, never inside it.
  std::mutex connectMu_;

  // Guarded by the state lock: touched only inside hub_.update.
  bool quitting_ = false;
  std::optional<Context> attempt_;  // the latest attempt's context; cancelling it calls the attempt off
  std::shared_ptr<std::promise<void>> disconnecting_;  // set while a disconnect runs
  std::shared_future<void> disconnected_;              // ready when that disconnect has ended
  bool serviceDeclined_ = false;
  std::string proxyAddress_;
  std::optional<IpAddress> directIP_;
  ConnectionRecord current_;
  ConnectionDiagnostics diagnostics_;
};

}  // namespace mirtal
