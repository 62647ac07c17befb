#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/core_files.h"
#include "core/core_runner.h"
#include "util/context.h"
#include "util/error.h"

namespace mirtal {

class CoreLog;
class OutputPipe;
class Process;

// The waits of a start and a stop; tests shorten them.
struct CoreTimings {
  std::chrono::milliseconds readyTimeout{12'000};  // from the start until the port must accept
  std::chrono::milliseconds connectTimeout{400};   // one readiness connection attempt
  // Between readiness attempts: the first pause is short, as a core is often listening a few
  // tens of milliseconds after its start; each next one twice as long, up to pollPause.
  std::chrono::milliseconds firstPollPause{10};
  std::chrono::milliseconds pollPause{300};
  std::chrono::milliseconds stopWait{5'000};  // for a killed core to be gone
};

// The default core folder: "MirtalVPN/core" in the user's local cache folder, or in the
// temporary folder when there is none. Computed at each use.
std::filesystem::path coreDir();

// Writes content to path unless the file already holds exactly that, in one atomic step, so
// that a failed write never leaves half a program behind.
Status writeIfChanged(const std::filesystem::path& path, std::string_view content);

// Runs the proxy core as a child process: writes its program files to the core folder,
// starts it on a configuration with its output in "xray.log" (kept within a cap, see CoreLog),
// waits until its local SOCKS port accepts connections, and reports an exit that nobody asked
// for to onExit.
//
// Starts and stops are serialised by the caller; the exit watcher of each started process
// runs on a thread owned by this object.
class Core final : public coreRunner {
 public:
  struct Options {
    std::filesystem::path dir;  // the core folder; empty: coreDir() at each use
    std::span<const EmbeddedFile> files = coreFiles();
    CoreTimings timings{};
    // "xray.log" moves aside to "xray.log.1" at this size, so a run keeps twice this at most.
    std::size_t logCap = 4 << 20;
  };
  // Called, off the caller's threads, with "core_failed..." when the current core ends by itself.
  using ExitHandler = std::function<void(const Error&)>;

  Core();
  explicit Core(Options options);
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  // Stops the core and joins every exit watcher.
  ~Core() override;

  // Set before the first start.
  void setOnExit(ExitHandler onExit);

  bool Running() override;
  Status Start(std::string_view config, int socksPort) override;
  // The same, for a start that someone else may call off: once the context ends the start
  // stops its core and fails with the context's error.
  Status Start(std::string_view config, int socksPort, const Context& ctx);
  void Stop() override;

  // Makes the core folder and writes the three program files where they differ; the folder.
  Result<std::filesystem::path> prepare();
  // The last n bytes of the latest log, across its older part, as valid UTF-8; empty when there
  // is none.
  std::string LogTail(std::size_t n);
  // The failure summary of the latest log: "core_failed: " and the last of its final 12 lines
  // that mentions a failure, an error or a panic; else "core_failed: " and the exit error, or
  // "core_failed" without one.
  std::string lastLog(const std::optional<Error>& exitError);

 private:
  std::filesystem::path folder() const;
  std::shared_ptr<CoreLog> currentLog();
  void watch(std::shared_ptr<Process> process, OutputPipe output, std::shared_ptr<CoreLog> log,
             std::promise<void> done);
  void joinFinishedWatchers();

  const Options options_;

  std::mutex mu_;  // guards everything below; never held while waiting
  std::shared_ptr<Process> cmd_;
  std::shared_future<void> done_;
  std::shared_ptr<CoreLog> log_;  // of the latest start
  ExitHandler onExit_;
  struct Watcher {
    std::shared_future<void> done;
    std::jthread thread;
  };
  std::vector<Watcher> watchers_;
};

}  // namespace mirtal
