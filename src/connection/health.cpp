// The health loop and the recovery of a lost connection.
#include "connection/health.h"


namespace mirtal {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kCycle = 10s;
constexpr std::chrono::seconds kWakeGap = 40s;  // a cycle that took longer than this slept
constexpr std::chrono::seconds kHealthyEvery = 60s;
constexpr int kLostAfter = 3;
constexpr std::chrono::seconds kReconnectSpacing = 120s;

class SystemHealthClock final : public HealthClock {
 public:
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
  bool sleep(std::chrono::milliseconds time, const Context& life) override { return life.sleepFor(time); }
};

}  // namespace

HealthClock& systemHealthClock() {
  static SystemHealthClock clock;
  return clock;
}

HealthMonitor::HealthMonitor(StateHub& hub, Connection& connection, HealthClock& clock, ExitProber probe,
                             HealthTimings timings)
    : hub_(hub), connection_(connection), clock_(clock), probe_(std::move(probe)), timings_(timings) {}

void HealthMonitor::run(const Context& life) {
  ConnectionRecord watched;
  std::optional<std::chrono::system_clock::time_point> lastProbe;
  int failures = 0;
  for (;;) {
    auto before = clock_.now();
    if (!clock_.sleep(kCycle, life)) return;
    bool wokeUp = clock_.now() - before > kWakeGap;

    Connection::Watch live = connection_.watch();
    if (live.record != watched) lastProbe.reset();
    if (!live.connected) {
      watched = live.record;
      failures = 0;
      continue;
    }
    if (live.record != watched) failures = 0;
    watched = live.record;
    if (!wokeUp && failures == 0 && lastProbe && clock_.now() - *lastProbe < kHealthyEvery) continue;

    lastProbe = clock_.now();
    auto answer = probe_(life, live.proxyAddress, wokeUp ? timings_.probeLimitAfterWake : timings_.probeLimit, live.directIP);
    if (life.done()) return;

    enum class Seen { gone, failed, changed, same };
    Seen seen = hub_.update([&](State& state, stored&) {
      if (!connection_.isLiveLocked(state, watched)) return Seen::gone;
      if (!answer) return Seen::failed;
      std::string verdict = exitCheck(*answer, live.directIP);
      bool changed = verdict != state.ExitCheck || probeIP(*answer) != probeIP(state.Exit);
      state.Exit = *answer;
      state.ExitCheck = verdict;
      return changed ? Seen::changed : Seen::same;
    });
    if (seen == Seen::failed) {
      if (answer.error() == directExitError) {
        recoverConnection(watched, "direct_exit");
      } else if (wokeUp || ++failures >= kLostAfter) {
        recoverConnection(watched, "tunnel_lost");
      } else {
        continue;  // the count stays, and the next cycle probes again at once
      }
    }
    if (seen == Seen::changed) hub_.emit();
    failures = 0;
  }
}

void HealthMonitor::recoverConnection(const ConnectionRecord& record, const std::string& reason) {
  bool reconnect = false;
  bool taken = hub_.update([&](State& state, stored&) {
    if (recovering_ == record || !connection_.isLiveLocked(state, record)) return false;
    recovering_ = record;
    auto now = clock_.now();
    reconnect = now - lastAutoReconnect_ >= kReconnectSpacing;
    if (reconnect) lastAutoReconnect_ = now;
    return true;
  });
  if (!taken) return;
  struct Release {
    HealthMonitor& monitor;
    const ConnectionRecord& record;
    ~Release() {
      monitor.hub_.update([&](State&, stored&) {
        if (monitor.recovering_ == record) monitor.recovering_.reset();
      });
    }
  } release{*this, record};

  if (!reconnect || connection_.connect(record->Mode, false, record) == "conflicts")
    connection_.stopConnection(record, reason);
}

}  // namespace mirtal
