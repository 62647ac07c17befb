#include "service/svcclient.h"

namespace mirtal {

namespace {

// A status poll may fail now and then, for instance while the service answers someone else.
constexpr int kLostAfterFailedPolls = 3;

}  // namespace

ServiceCore::ServiceCore(ServiceCoreOptions options) : options_(std::move(options)) {}

ServiceCore::~ServiceCore() { watchers_.stopAndJoin(); }

void ServiceCore::setOnExit(ExitHandler onExit) {
  std::lock_guard lock(mu_);
  onExit_ = std::move(onExit);
}

Status ServiceCore::Start(std::string_view config, int socksPort) {
  Stop();
  svcRequest request = svcCommand("start");
  request.Config = std::string(config);
  request.SocksPort = socksPort;
  if (auto answer = svcCall(svcLimit::start, request, options_.call); !answer) return fail(answer.error());
  std::uint64_t generation;
  {
    std::lock_guard lock(mu_);
    started_ = true;
    generation = ++gen_;
  }
  watchers_.spawn([this, generation](std::stop_token stop) { watch(generation, stop); });
  return {};
}

void ServiceCore::Stop() {
  bool wasStarted;
  {
    std::lock_guard lock(mu_);
    wasStarted = started_;
    started_ = false;
    ++gen_;
  }
  if (wasStarted) (void)svcCall(svcLimit::stop, svcCommand("stop"), options_.call);
}

bool ServiceCore::Running() {
  std::lock_guard lock(mu_);
  return started_;
}

std::string ServiceCore::LogTail(std::size_t n) {
  auto answer = svcCall(svcLimit::log, svcCommand("log"), options_.call);
  if (!answer) return {};
  std::string& log = answer->Log;
  return log.size() > n ? log.substr(log.size() - n) : log;
}

bool ServiceCore::current(std::uint64_t generation) {
  std::lock_guard lock(mu_);
  return started_ && gen_ == generation;
}

void ServiceCore::watch(std::uint64_t generation, std::stop_token stop) {
  int failures = 0;
  std::string lostWith;
  for (;;) {
    if (!sleepUnlessStopped(stop, options_.pollPause)) return;
    if (!current(generation)) return;
    auto status = svcCall(svcLimit::status, svcCommand("status"), options_.call);
    if (!status) {
      if (++failures < kLostAfterFailedPolls) continue;
      break;
    }
    if (!status->Running) {
      lostWith = status->Error;
      break;
    }
    failures = 0;
  }
  ExitHandler onExit;
  {
    std::lock_guard lock(mu_);
    if (!started_ || gen_ != generation) return;
    onExit = onExit_;
  }
  if (onExit) onExit(Error(lostWith.empty() ? "core_failed" : lostWith));
}

Result<UnloadOutcome> serviceUnload(const std::vector<std::string>& labels, const SvcCallOptions& options) {
  svcRequest request = svcCommand("unload");
  request.Names = labels;
  auto answer = svcCall(svcLimit::unload, request, options);
  if (!answer) return fail(answer.error());
  return UnloadOutcome{std::move(answer->Killed), std::move(answer->Failed)};
}

}  // namespace mirtal
