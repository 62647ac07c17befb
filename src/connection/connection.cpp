// The connect sequence, its failures and the disconnect.
#include "connection/connection.h"

#include <future>
#include <utility>

#include "connection/core_config.h"
#include "util/elapsed.h"
#include "util/jsonread.h"
#include "util/utc_time.h"

namespace mirtal {

namespace {

using Clock = std::chrono::steady_clock;

// The id of the server whose configuration the answer carries: "served", or else "server".
std::string servedId(const Table& answer) {
  if (std::string served = stringAt(answer, "served"); !served.empty()) return served;
  return stringAt(answer, "server");
}

// The local SOCKS port the runner waits for: the first SOCKS inbound's numeric port.
int socksPort(const nlohmann::ordered_json& config) {
  auto inbounds = config.find("inbounds");
  if (inbounds != config.end() && inbounds->is_array())
    for (const auto& inbound : *inbounds)
      if (inbound.is_object() && inbound.value("protocol", nlohmann::ordered_json()) == "socks") {
        auto port = inbound.find("port");
        if (port != inbound.end() && port->is_number_integer()) return port->get<int>();
      }
  return 10808;
}

// The exit's name in a whoami answer; empty when the service named none.
std::string exitName(const nlohmann::json& answer) {
  auto ours = answer.find("mirtal");
  if (ours == answer.end() || !ours->is_object()) return "";
  return stringAt(*ours, "exit");
}

std::string profileOf(const ServiceList& servers, const std::string& id) {
  if (id.empty()) return "";
  for (const auto& entry : servers)
    if (stringAt(entry, "id") == id) return stringAt(entry, "name");
  return "";
}

// After these failures the programs that may be in the way are worth naming.
bool namesBlockingApps(const std::string& code) {
  return code == "no_traffic" || code == "direct_exit" || code == "core_timeout" || code == "tun_no_traffic";
}

bool namesAntivirus(const std::string& code) { return code == "no_traffic" || code == "tun_no_traffic"; }

void clearOutcome(State& state) {
  state.ConnectedServerID.clear();
  state.OfferProxy = false;
  state.Exit = nullptr;
  state.ExitCheck.clear();
  state.Via.clear();
  state.BlockingApps.clear();
  state.AntivirusHints.clear();
}

}  // namespace

// A probe that runs beside the attempt on a context of its own and hands over one result.
// Leaving the scope calls it off and waits for it, so it never outlives the attempt.
template <class T>
class SideTask {
 public:
  template <class Fn>
  SideTask(Context ctx, Fn fn)
      : ctx_(std::move(ctx)), result_(std::async(std::launch::async, [ctx = ctx_, fn = std::move(fn)] {
          return fn(ctx);
        })) {}
  SideTask(const SideTask&) = delete;
  SideTask& operator=(const SideTask&) = delete;
  ~SideTask() { ctx_.cancel(); }  // then the future's destructor waits for the task

  T take() { return result_.get(); }

 private:
  Context ctx_;
  std::future<T> result_;
};

struct Connection::DirectAddressProbe : SideTask<std::optional<IpAddress>> {
  using SideTask::SideTask;
};

// The attempt's timing table. Whichever way the attempt ends, it records the total and hands
// the table over, unless the attempt was called off: then its canceller owns the state.
class Connection::Stepper {
 public:
  Stepper(Connection& connection, Context ctx, Clock::time_point begun)
      : connection_(connection), ctx_(std::move(ctx)), begun_(begun) {}
  Stepper(const Stepper&) = delete;
  Stepper& operator=(const Stepper&) = delete;
  ~Stepper() {
    table_["total"] = millisSince(begun_);
    connection_.hub_.update([&](State&, stored&) {
      if (!ctx_.done()) connection_.diagnostics_.timings = std::move(table_);
    });
  }

  // Times fn as the step and returns what it returns.
  template <class Fn>
  decltype(auto) time(const char* step, Fn&& fn) {
    struct Mark {
      ConnectTimingTable& table;
      const char* step;
      Clock::time_point start = Clock::now();
      ~Mark() { table[step] = millisSince(start); }
    } mark{table_, step};
    return fn();
  }
  void since(const char* step, Clock::time_point start) { table_[step] = millisSince(start); }

 private:
  Connection& connection_;
  Context ctx_;
  Clock::time_point begun_;
  ConnectTimingTable table_;
};

Connection::Connection(StateHub& hub, std::shared_ptr<const API> api, ServerList& servers, ConflictSheet& sheet,
                       CoreRunners runners, SystemProxy* systemProxy, ConnectionLinks links, ConnectTimings timings)
    : hub_(hub),
      api_(std::move(api)),
      servers_(servers),
      sheet_(sheet),
      runners_(std::move(runners)),
      systemProxy_(systemProxy),
      links_(std::move(links)),
      timings_(timings) {}

std::string Connection::connect(const std::string& requestedMode, bool ignoreConflicts,
                                const ConnectionRecord& recovery) {
  const std::string mode = requestedMode == "proxy" ? "proxy" : "tun";
  std::vector<Conflict> found = links_.scan ? links_.scan() : std::vector<Conflict>{};

  enum class Opening { refused, sheet, attempt };
  Context ctx;
  std::string selected;
  Clock::time_point begun;
  Opening opening = hub_.update([&](State& state, const stored& record) {
    if (quitting_ || state.Unloading || disconnecting_ || state.Phase == "connecting") return Opening::refused;
    if (recovery && (state.Phase != "connected" || recovery != current_)) return Opening::refused;
    if (offerConflicts(sheet_, state, record.HideAV, found, mode, ignoreConflicts)) return Opening::sheet;
    closeConflictSheet(sheet_, state);
    if (attempt_) attempt_->cancel();
    attempt_ = ctx;
    state.Phase = "connecting";
    clearOutcome(state);
    state.Error.clear();
    diagnostics_.probeError.clear();
    diagnostics_.timings.clear();
    diagnostics_.nodeProbes.clear();
    selected = state.ServerID;
    state.Mode = mode;
    state.Via = mode;
    begun = Clock::now();
    return Opening::attempt;
  });
  if (opening == Opening::refused) return "";
  hub_.emit();
  if (opening == Opening::sheet) {
    if (links_.showWindow) links_.showWindow();
    return "conflicts";
  }

  std::lock_guard connectLock(connectMu_);
  if (ctx.done()) return "";  // a disconnect came while this attempt waited for its turn
  Stepper steps(*this, ctx, begun);
  steps.since("wait_previous_attempt", begun);
  steps.time("stop_previous", [&] { stopCore(); });

  DirectAddressProbe direct(ctx.withCancel(), [this](const Context& probeCtx) -> std::optional<IpAddress> {
    auto answer = probeExit(probeCtx, "", timings_.directProbe, std::nullopt);
    return answer ? probeIP(*answer) : std::nullopt;
  });

  Reply reply = steps.time("fetch_config", [&] { return api_->Xray(ctx, hub_.token(), selected); });
  if (!reply) return failConnect(ctx, *reply.error, false);
  Table answer = tableOf(reply);
  servers_.apply(answer);
  std::string served = servedId(answer);
  if (!selected.empty() && !served.empty() && served != selected)
    return failConnect(ctx, Error("server_unavailable"), false);
  auto config = answer.find("config");
  if (config == answer.end() || !config->is_object()) return failConnect(ctx, Error("bad_config"), false);

  auto exit = startVerified(ctx, *config, mode, direct, steps);
  if (!exit) return failConnect(ctx, exit.error(), mode == "tun");

  ConnectionRecord made;
  bool connected = hub_.updateAndSaveIf([&](State& state, stored& record) {
    if (ctx.done()) return false;
    state.Phase = "connected";
    state.ConnectedServerID = served.empty() ? selected : served;
    state.Via = mode;
    state.Exit = *exit;
    state.ExitCheck = exitCheck(*exit, directIP_);
    made = std::make_shared<const reportConnection>(reportConnection{
        .Profile = profileOf(state.Servers, served),
        .Exit = exitName(*exit),
        .Mode = mode,
        .At = utcText(links_.now()),
    });
    current_ = made;
    record.LastConnection = *made;
    return true;
  });
  if (!connected) {
    stopCore();
    return "";
  }
  hub_.emit();
  return "";
}

Result<nlohmann::json> Connection::startVerified(const Context& ctx, const nlohmann::json& served,
                                                 const std::string& mode, DirectAddressProbe& direct,
                                                 Stepper& steps) {
  if (systemProxy_) systemProxy_->restoreSystemProxy();
  if (auto live = ctx.check(); !live) return fail(live.error());

  SideTask<std::vector<NodeProbe>> nodes(ctx.withTimeout(timings_.nodeProbes), [this, &served](const Context& c) {
    return probeNodes(c, served, NodeProbeOptions{.extraRootsFile = api_->settings().caFile});
  });

  coreRunner* runner = &runners_.own;
  if (mode == "tun") {
    auto chosen = steps.time("service_ready", [&] { return tunRunner(); });
    if (!chosen) return fail(chosen.error());
    runner = *chosen;
  }
  // An elevated client runs its own core only from its protected folder, never from the user's.
  if (runner == &runners_.own && runners_.elevated() && !runners_.ownHasFolder) return fail("service_location");

  auto built = coreConfig(nlohmann::ordered_json::parse(served.dump()), mode);
  if (!built) return fail(built.error());

  std::optional<IpAddress> directIP = steps.time("wait_direct_ip", [&] { return direct.take(); });
  std::vector<NodeProbe> probes = steps.time("wait_node_probes", [&] { return nodes.take(); });
  if (auto live = ctx.check(); !live) return fail(live.error());
  hub_.update([&](State&, stored&) { diagnostics_.nodeProbes = std::move(probes); });

  Status started = steps.time("start_core", [&] { return runner->Start(built->config.dump(), socksPort(built->config)); });
  if (!started) return fail(started.error());
  hub_.update([&](State&, stored&) {
    proxyAddress_ = built->proxyAddress;
    directIP_ = directIP;
  });

  // In TUN mode the probe goes straight out: the tunnel carries everything.
  auto answer = steps.time("verify_tunnel", [&] {
    return probeExit(ctx, built->proxyAddress, timings_.verifyTunnel, directIP);
  });
  if (auto live = ctx.check(); !live) {
    stopCore();
    return fail(live.error());
  }
  if (!answer) {
    hub_.update([&](State&, stored&) {
      if (!ctx.done()) diagnostics_.probeError = answer.error().text();
    });
    stopCore();
    if (answer.error() == directExitError) return fail("direct_exit");
    return fail(mode == "proxy" ? "no_traffic" : "tun_no_traffic");
  }
  if (mode == "proxy" && systemProxy_ && !systemProxy_->setSystemProxy(built->proxyAddress)) {
    stopCore();
    return fail("proxy_failed");
  }
  return *answer;
}

Result<coreRunner*> Connection::tunRunner() {
  if (runners_.ensureService(false)) return &runners_.service;
  // An elevated client can make the TUN adapter itself, from its protected folder.
  if (runners_.elevated() && runners_.ownHasFolder) return &runners_.own;
  if (!runners_.serviceRepairable()) return fail("service_location");
  bool declined = hub_.update([&](State&, stored&) { return serviceDeclined_; });
  if (!declined && runners_.ensureService(true)) return &runners_.service;
  hub_.update([&](State&, stored&) { serviceDeclined_ = true; });
  return fail("service_missing");
}

void Connection::stopCore() {
  runners_.own.Stop();
  runners_.service.Stop();
  if (systemProxy_) systemProxy_->restoreSystemProxy();
}

std::string Connection::failConnect(const Context& ctx, const Error& error, bool offerProxy) {
  if (ctx.done()) return "";
  stopCore();
  std::string code = errorCode(error);
  std::vector<std::string> blocking, antivirus;
  if (namesBlockingApps(code) && links_.scan) {
    std::vector<Conflict> found = links_.scan();
    blocking = conflictLabels(found, false);
    if (namesAntivirus(code)) antivirus = conflictLabels(found, true);
  }
  bool reported = hub_.update([&](State& state, stored&) {
    if (ctx.done()) return false;
    state.Phase = "error";
    state.Error = code;
    state.BlockingApps = std::move(blocking);
    state.AntivirusHints = std::move(antivirus);
    state.OfferProxy = offerProxy;
    state.Via.clear();
    return true;
  });
  if (!reported) return "";
  hub_.emit();
  return code;
}

void Connection::stopConnection(const ConnectionRecord& record, const std::string& error) {
  enum class Turn { stop, waitForOther, leave };
  std::shared_future<void> other;
  Turn turn = hub_.update([&](State& state, stored&) {
    if (disconnecting_) {
      other = disconnected_;
      return record ? Turn::leave : Turn::waitForOther;
    }
    if (record && (state.Phase != "connected" || record != current_)) return Turn::leave;
    disconnecting_ = std::make_shared<std::promise<void>>();
    disconnected_ = disconnecting_->get_future().share();
    if (!record && state.Unloading) sheet_.unloadCanceled = true;
    if (attempt_) attempt_->cancel();
    attempt_.reset();
    return Turn::stop;
  });
  if (turn == Turn::waitForOther) other.wait();
  if (turn != Turn::stop) return;
  {
    std::lock_guard connectLock(connectMu_);
    stopCore();
    hub_.update([&](State& state, stored&) {
      state.Phase = error.empty() ? "idle" : "error";
      state.Error = error;
      clearOutcome(state);
      if (!record) closeConflictSheet(sheet_, state);
      disconnecting_->set_value();
      disconnecting_.reset();
    });
  }
  hub_.emit();
}

void Connection::quit() {
  hub_.update([&](State&, stored&) { quitting_ = true; });
  stopConnection(nullptr, "");
}

bool Connection::quitting() const {
  return hub_.update([&](const State&, const stored&) { return quitting_; });
}

void Connection::whileNoAttempt(const std::function<void()>& fn) {
  std::lock_guard connectLock(connectMu_);
  fn();
}

Connection::Watch Connection::watch() const {
  return hub_.update([&](const State& state, const stored&) {
    return Watch{.connected = state.Phase == "connected",
                 .record = current_,
                 .proxyAddress = proxyAddress_,
                 .directIP = directIP_};
  });
}

ConnectionRecord Connection::current() const {
  return hub_.update([&](const State&, const stored&) { return current_; });
}

bool Connection::stoppingLocked() const { return quitting_ || disconnecting_ != nullptr; }

bool Connection::isLiveLocked(const State& state, const ConnectionRecord& record) const {
  return record && !disconnecting_ && state.Phase == "connected" && record == current_;
}

ConnectionDiagnostics Connection::diagnostics() const {
  return hub_.update([&](const State&, const stored&) {
    ConnectionDiagnostics copy = diagnostics_;
    copy.directIP = directIP_;
    return copy;
  });
}

Result<nlohmann::json> Connection::probeExit(const Context& ctx, const std::string& proxyAddress,
                                             std::chrono::milliseconds limit,
                                             const std::optional<IpAddress>& reference) const {
  return probe(ctx, ProbeService{api_->origins(), api_->active(), api_->settings().caFile}, proxyAddress, limit,
               reference, timings_.probe);
}

}  // namespace mirtal
