#include "core/core.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "core/core_log.h"
#include "platform/file_io.h"
#include "platform/folders.h"
#include "platform/local_port.h"
#include "platform/process.h"
#include "util/files.h"
#include "util/text.h"
#include "util/utf8.h"

namespace mirtal {

namespace fs = std::filesystem;

namespace {

constexpr auto programMode = static_cast<fs::perms>(0755);
constexpr auto configMode = static_cast<fs::perms>(0600);  // it holds the keys to the nodes

constexpr std::string_view configName = "config.json";
constexpr std::string_view logName = "xray.log";
// Only the end of a log speaks of why the core ended.
constexpr std::size_t summaryLines = 12;
constexpr std::size_t summaryBytes = 64 * 1024;  // far more than the last lines of any log

std::optional<std::string_view> embeddedFile(std::span<const EmbeddedFile> files, std::string_view name) {
  auto it = std::ranges::find(files, name, &EmbeddedFile::path);
  if (it == files.end()) return std::nullopt;
  return it->data;
}

bool ready(const std::shared_future<void>& done) {
  return done.valid() && done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace

fs::path coreDir() {
  fs::path base = userCacheDir().value_or(tempDir());
  return base / "MirtalVPN" / "core";
}

Status writeIfChanged(const fs::path& path, std::string_view content) {
  if (auto existing = readFile(path); existing && *existing == content) return {};
  return writeFileAtomic(path, content, programMode);
}

Core::Core() : Core(Options{}) {}

Core::Core(Options options) : options_(std::move(options)) {}

Core::~Core() {
  Stop();
  // Each watcher ends once its process has: Stop killed the current one, earlier ones were
  // killed by the Stop of the Start that replaced them.
  watchers_.clear();
}

void Core::setOnExit(ExitHandler onExit) {
  std::lock_guard lock(mu_);
  onExit_ = std::move(onExit);
}

fs::path Core::folder() const { return options_.dir.empty() ? coreDir() : options_.dir; }

Result<fs::path> Core::prepare() {
  fs::path dir = folder();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(dir.string() + ": " + ec.message());
  const CoreFileNames& names = coreFileNames();
  for (std::string_view name : {names.executable, names.tunLibrary, names.geosite}) {
    auto content = embeddedFile(options_.files, name);
    if (!content) return fail("core_extract: " + std::string(name) + ": not in this build");
    if (auto written = writeIfChanged(dir / name, *content); !written)
      return fail("core_extract: " + written.error().text());
  }
  return dir;
}

bool Core::Running() {
  std::lock_guard lock(mu_);
  return cmd_ != nullptr;
}

Status Core::Start(std::string_view config, int socksPort) { return Start(config, socksPort, Context()); }

Status Core::Start(std::string_view config, int socksPort, const Context& ctx) {
  Stop();
  joinFinishedWatchers();
  auto dir = prepare();
  if (!dir) return fail(dir.error());
  fs::path configPath = *dir / configName;
  if (auto written = writeFileAtomic(configPath, config, configMode); !written) return written;

  auto log = std::make_shared<CoreLog>(*dir / logName, options_.logCap);
  {
    std::lock_guard lock(mu_);
    log_ = log;
  }
  ProcessSpec spec{
      .program = *dir / coreFileNames().executable,
      .args = {"run", "-c", utf8FromPath(configPath)},
      .environment = {{"XRAY_LOCATION_ASSET", utf8FromPath(*dir)}},
      .workingDir = *dir,
      .output = PipeOutput{},
  };
  // Without a log the core still runs; its output is then lost.
  if (!log->begin()) spec.output = DiscardOutput{};

  if (auto live = ctx.check(); !live) return live;
  auto started = Process::start(spec);
  if (!started) return fail("core_start: " + started.error().text());
  OutputPipe output = started->takeOutput();
  auto process = std::make_shared<Process>(std::move(*started));
  std::promise<void> exited;
  std::shared_future<void> done = exited.get_future().share();
  {
    std::lock_guard lock(mu_);
    cmd_ = process;
    done_ = done;
  }
  watchers_.push_back({done, std::jthread([this, process, output = std::move(output), log,
                                           exited = std::move(exited)]() mutable {
                         watch(std::move(process), std::move(output), std::move(log), std::move(exited));
                       })});

  const CoreTimings& t = options_.timings;
  auto deadline = std::chrono::steady_clock::now() + t.readyTimeout;
  auto pause = std::min(t.firstPollPause, t.pollPause);
  for (;;) {
    if (auto live = ctx.check(); !live) {
      Stop();
      return live;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      Stop();
      return fail("core_timeout");
    }
    if (ready(done)) return fail(lastLog(std::nullopt));
    // A start called off meanwhile is seen at the top of the loop.
    if (loopbackAccepts(socksPort, t.connectTimeout) && !ctx.done()) return {};
    // The pause ends early when the core exits, so a failed start is reported at once.
    done.wait_for(pause);
    pause = std::min(pause * 2, t.pollPause);
  }
}

void Core::watch(std::shared_ptr<Process> process, OutputPipe output, std::shared_ptr<CoreLog> log,
                 std::promise<void> done) {
  // Drains the core's output as it comes, so that the core never waits on a full pipe.
  std::jthread pump([&output, &log] {
    std::array<char, 16 * 1024> buffer;
    while (std::size_t n = output.read(buffer)) log->append({buffer.data(), n});
  });
  ExitStatus status = process->wait();
  // All the core wrote is in the pipe by now; a descendant still holding the pipe open must
  // not keep the log from its end.
  output.stop();
  pump.join();

  ExitHandler onExit;
  {
    std::lock_guard lock(mu_);
    // When a Stop or a newer Start took the process over, there is nobody to tell.
    if (cmd_ == process) {
      cmd_.reset();
      onExit = onExit_;
    }
  }
  // Fired only now, so that whoever sees the core gone also sees the runner idle.
  done.set_value();
  if (!onExit) return;
  std::optional<Error> exitError;
  if (!status.success()) exitError = Error(status.text());
  onExit(Error(lastLog(exitError)));
}

void Core::Stop() {
  std::shared_ptr<Process> process;
  std::shared_future<void> done;
  {
    std::lock_guard lock(mu_);
    process = std::exchange(cmd_, nullptr);
    done = done_;
  }
  if (!process) return;
  process->kill();
  if (done.valid()) done.wait_for(options_.timings.stopWait);
}

void Core::joinFinishedWatchers() {
  // An onExit handler that starts the core again runs on a watcher's own thread, which must
  // not join itself.
  std::erase_if(watchers_, [](const Watcher& w) {
    return ready(w.done) && w.thread.get_id() != std::this_thread::get_id();
  });
}

std::shared_ptr<CoreLog> Core::currentLog() {
  std::lock_guard lock(mu_);
  return log_;
}

std::string Core::LogTail(std::size_t n) {
  // Before the first start in this process, the log that an earlier one left.
  auto log = currentLog();
  return dropInvalidUtf8(log ? log->tail(n) : readLogTail(folder() / logName, n));
}

std::string Core::lastLog(const std::optional<Error>& exitError) {
  auto log = currentLog();
  std::string text = dropInvalidUtf8(log ? log->tail(summaryBytes) : std::string());
  std::string_view rest = trimSpace(text);
  for (std::size_t seen = 0; seen < summaryLines && !rest.empty(); ++seen) {
    std::size_t cut = rest.rfind('\n');
    std::string_view line = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(0, cut);
    line = trimSpace(line);
    if (containsIgnoringAsciiCase(line, "failed") || containsIgnoringAsciiCase(line, "error") ||
        containsIgnoringAsciiCase(line, "panic"))
      return "core_failed: " + std::string(line);
  }
  if (exitError) return "core_failed: " + exitError->text();
  return "core_failed";
}

}  // namespace mirtal
