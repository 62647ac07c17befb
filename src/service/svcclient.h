#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "conflicts/unload.h"
#include "core/core_runner.h"
#include "service/svcproto.h"
#include "util/error.h"
#include "util/tasks.h"

namespace mirtal {

struct ServiceCoreOptions {
  SvcCallOptions call;  // the endpoint; empty: the system's
  // From the end of one "status" poll to the next.
  std::chrono::milliseconds pollPause = std::chrono::seconds(3);
};

// The core runner for TUN mode: the privileged service runs the core, and this runner watches
// it from afar by polling "status". The core is declared lost when the service says it is not
// running, or when three polls in a row fail; each start reports such a loss at most once, and
// never after a stop or a newer start.
class ServiceCore final : public coreRunner {
 public:
  using ExitHandler = std::function<void(const Error&)>;

  explicit ServiceCore(ServiceCoreOptions options = {});
  ServiceCore(const ServiceCore&) = delete;
  ServiceCore& operator=(const ServiceCore&) = delete;
  // Ends the watch loops without telling the service anything: the core, if any, stays with it.
  ~ServiceCore() override;

  // Set before the first start; called from the watch loop's thread.
  void setOnExit(ExitHandler onExit);

  Status Start(std::string_view config, int socksPort) override;
  void Stop() override;
  // Answers from this runner's own record, without asking the service.
  bool Running() override;
  // The last n bytes of the service's core log (it sends at most 524,288); empty on error.
  std::string LogTail(std::size_t n);

 private:
  void watch(std::uint64_t generation, std::stop_token stop);
  bool current(std::uint64_t generation);

  const ServiceCoreOptions options_;
  std::mutex mu_;  // guards the fields below; never held during a call or a callback
  bool started_ = false;
  std::uint64_t gen_ = 0;  // moves on at every start and stop, so older watch loops go quiet
  ExitHandler onExit_;
  TaskGroup watchers_;
};

// Asks the service to stop the conflicting programs with these labels (with its rights); the
// lists of what was ended and what would not stop.
Result<UnloadOutcome> serviceUnload(const std::vector<std::string>& labels,
                                    const SvcCallOptions& options = {});

}  // namespace mirtal
