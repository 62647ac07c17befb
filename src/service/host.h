#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "conflicts/unload.h"
#include "platform/pipe.h"
#include "service/peer_slots.h"
#include "service/start_cancellation.h"
#include "service/svcproto.h"
#include "util/context.h"
#include "util/error.h"
#include "util/tasks.h"

namespace mirtal {

// The proxy core as the service drives it (the in-session core runner, with its folder set to
// the service's core folder).
class HostedCore {
 public:
  virtual ~HostedCore() = default;
  // Stops a running core first, then starts one with the configuration and waits until its
  // SOCKS port accepts connections; once ctx ends, stops the core and fails with its error.
  virtual Status start(const std::string& config, int socksPort, const Context& ctx) = 0;
  virtual void stop() = 0;
  virtual bool running() = 0;
  virtual std::string logTail(std::size_t bytes) = 0;
};

inline constexpr std::size_t kMaxConnectionsPerPeer = 16;

struct ServiceHostOptions {
  std::string pipe;  // empty: the system's control endpoint
  // One connection's whole life: reading the request, the work and the answer.
  std::chrono::milliseconds connectionDeadline = std::chrono::seconds(180);
  // Connections one local account (the administrator too) may hold open at once; one more is
  // closed unanswered.
  std::size_t maxConnectionsPerPeer = kMaxConnectionsPerPeer;
  // Stops conflicting programs for "unload"; with the service's administrator rights.
  std::function<UnloadOutcome(const std::vector<std::string>&)> unload =
      [](const std::vector<std::string>& labels) { return unloadConflicts(labels); };
  // Replaces the service's own executable with the verified update at the path; its error
  // code goes back to the client and nothing has changed.
  std::function<Status(const std::string& path)> applyUpdate = [](const std::string&) {
    return Status(fail("update_unavailable"));  // a host given no way to update itself
  };
  // Asks the service to stop and start again from its new executable. Called once per
  // successful update, a moment after the answer so that the client receives it first.
  std::function<void()> requestRestart = [] {};
  std::chrono::milliseconds restartDelay = std::chrono::seconds(1);
};

// How much of the core's log a "log" request gets.
inline constexpr std::size_t kServiceLogTail = 524'288;

// Request lines longer than this are decoded (and a start's configuration cleaned) one at a time
// across all connections: decoded, a line takes some twenty times its size. A configuration the
// client builds is a few kilobytes and never waits.
inline constexpr std::size_t kLargeRequestLine = 64 * 1024;

// The privileged service's side of the control pipe: one accept loop, one task per
// connection (at most maxConnectionsPerPeer of them per account), and the operation lock that
// keeps "start", "stop", "unload" and "update" apart while "hello", "status" and "log" are
// answered at any time. A stop overtakes the starts waiting for the lock and calls off the one
// waiting for its core. Only the account whose start ran the current core, and the service's
// own, may read the core's log: its access lines name every address that user visited.
class mirtalService {
 public:
  mirtalService(HostedCore& core, ServiceHostOptions options = {});
  mirtalService(const mirtalService&) = delete;
  mirtalService& operator=(const mirtalService&) = delete;
  ~mirtalService();

  // Creates the endpoint and starts serving it.
  Status start();
  // Stops taking connections, lets a running operation finish, stops the core, and ends the
  // connections still open. Idempotent.
  void shutdown();

  // The core's exit callback: an exit the service did not ask for.
  void coreExited(const Error& error);

 private:
  void serve();
  void handle(PipeConnection connection, PeerSlots::Slot slot, const std::string& peer, std::stop_token stop);
  // The decoded request, with a start's configuration cleaned; the error is the answer's code.
  Result<svcRequest> readRequest(std::string line, std::stop_token stop);
  svcResponse dispatch(const svcRequest& request, const std::string& peer);
  svcResponse start(const svcRequest& request, const std::string& peer);
  svcResponse stop();
  // Runs work under the operation lock; "service_stopping" instead when the service began to
  // stop while the request waited: nothing may start behind shutdown's back.
  svcResponse underOperationLock(const std::function<svcResponse()>& work);

  HostedCore& core_;
  ServiceHostOptions options_;
  const std::string serviceAccount_ = processAccount();
  std::mutex opMu_;  // held for the whole of "start", "stop", "unload", "update" and shutdown
  std::mutex mu_;    // guards exitErr_, coreOwner_ and stopping_
  std::string exitErr_;
  std::string coreOwner_;  // the account whose start ran the core last, and so wrote its log
  bool stopping_ = false;
  StartCancellation starts_;
  // Held while a large request line is decoded. A mutex rather than a semaphore: the MinGW C++
  // library's semaphore can sleep through its release (it looks, then sleeps without the lock
  // that the release takes).
  std::mutex largeRequestMu_;
  PipeListener listener_;
  std::mutex connectionsMu_;  // guards connections_ and closing_
  std::set<PipeConnection*> connections_;
  bool closing_ = false;
  PeerSlots peerSlots_;  // outlives handlers_, whose tasks hold its slots
  TaskGroup handlers_;
  std::jthread serveThread_;
};

}  // namespace mirtal
