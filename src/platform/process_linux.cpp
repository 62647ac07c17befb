#include "platform/process.h"
#include "platform/pidfd_linux.h"
#include "platform/unique_fd_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

extern char** environ;

namespace mirtal {

namespace {

std::string systemMessage(int err) { return std::strerror(err); }

// The descriptor that a portable field keeps as a plain number.
int fd(std::intptr_t handle) { return static_cast<int>(handle); }

ExitStatus fromWaitStatus(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
  }
  return s;
}

// The inherited environment with the ProcessSpec's entries added or replaced.
std::vector<std::string> mergedEnvironment(const ProcessSpec& spec) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  for (const auto& [name, value] : spec.environment) vars[name] = value;
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Starts the child with standard input from /dev/null and both output streams on outFd.
Result<pid_t> spawn(const ProcessSpec& spec, int outFd) {
  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), outFd, 1);
  posix_spawn_file_actions_adddup2(actions.get(), outFd, 2);
  posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  if (spec.workingDir) posix_spawn_file_actions_addchdir_np(actions.get(), spec.workingDir->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigfillset(&defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::string program = spec.program.string();
  std::vector<std::string> argStorage{program};
  argStorage.insert(argStorage.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : argStorage) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStorage = mergedEnvironment(spec);
  std::vector<char*> envp;
  for (auto& e : envStorage) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  bool searchPath = program.find('/') == std::string::npos;
  int rc = searchPath ? posix_spawnp(&pid, program.c_str(), actions.get(), &attr, argv.data(), envp.data())
                      : posix_spawn(&pid, program.c_str(), actions.get(), &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(program + ": " + systemMessage(rc));
  return pid;
}

// Where the child writes, and for a pipe, its reading end and the stop signal of its reader.
struct ChildOutput {
  UniqueFd childEnd;
  UniqueFd readEnd;
  UniqueFd wake;
};

Result<ChildOutput> openOutput(const ProcessSpec& spec) {
  if (std::holds_alternative<PipeOutput>(spec.output)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe: " + systemMessage(errno));
    ChildOutput out{UniqueFd(fds[1]), UniqueFd(fds[0]), UniqueFd(::eventfd(0, EFD_CLOEXEC))};
    if (!out.wake) return fail("eventfd: " + systemMessage(errno));
    return out;
  }
  const auto* file = std::get_if<std::filesystem::path>(&spec.output);
  const char* path = file ? file->c_str() : "/dev/null";
  UniqueFd fd(::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return fail(std::string(path) + ": " + systemMessage(errno));
  return ChildOutput{std::move(fd), {}, {}};
}

// Reads what the pipe holds without waiting, at most budget bytes: a descendant that keeps
// writing must not hold the caller.
void takeWhatIsThere(int readFd, OutputCollector& output, std::size_t budget) {
  char buf[8192];
  while (budget > 0) {
    pollfd p{readFd, POLLIN, 0};
    int rc = ::poll(&p, 1, 0);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return;
    ssize_t n = ::read(readFd, buf, std::min(sizeof buf, budget));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    output.append(std::string_view(buf, static_cast<std::size_t>(n)));
    budget -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string ExitStatus::text() const {
  if (signal == 0) return "exit status " + std::to_string(code);
  std::string name = strsignal(signal);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return "signal: " + name;
}

void OutputPipe::release() {
  closeHandle(readEnd_);
  closeHandle(wake_);
}

std::size_t OutputPipe::read(std::span<char> into) {
  if (readEnd_ < 0) return 0;
  for (;;) {
    // The stop signal stays raised once given, so every later read sees it at once.
    pollfd p[2] = {{fd(readEnd_), POLLIN, 0}, {fd(wake_), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (p[0].revents == 0) return 0;  // stopped, and nothing is left in the pipe
    ssize_t n = ::read(fd(readEnd_), into.data(), into.size());
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
}

void OutputPipe::stop() {
  if (wake_ < 0) return;
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd(wake_), &one, sizeof one);
}

Result<Process> Process::start(const ProcessSpec& spec) {
  auto out = openOutput(spec);
  if (!out) return fail(out.error());
  auto pid = spawn(spec, out->childEnd.get());
  out->childEnd.reset();
  if (!pid) return fail(pid.error());
  int handle = pidfdOpen(*pid);
  if (handle < 0) {
    int err = errno;
    ::kill(*pid, SIGKILL);
    ::waitpid(*pid, nullptr, 0);
    return fail("pidfd_open: " + systemMessage(err));
  }
  return Process(*pid, handle, OutputPipe(out->readEnd.release(), out->wake.release()));
}

void Process::release() {
  if (handle_ >= 0 && !exit_) {
    kill();
    wait();
  }
  closeHandle(handle_);
}

std::optional<ExitStatus> Process::waitFor(std::chrono::milliseconds timeout) {
  if (exit_) return exit_;
  if (handle_ < 0) return std::nullopt;
  if (!pidfdEndsWithin(fd(handle_), timeout)) return std::nullopt;
  int status = 0;
  pid_t r;
  do r = ::waitpid(pid_, &status, 0);
  while (r < 0 && errno == EINTR);
  exit_ = r == pid_ ? fromWaitStatus(status) : ExitStatus{};
  return exit_;
}

ExitStatus Process::wait() {
  for (;;)
    if (auto s = waitFor(std::chrono::hours(24))) return *s;
}

void Process::kill() {
  if (handle_ >= 0) pidfdSendSignal(fd(handle_), SIGKILL);
}

void Process::terminate() {
  if (handle_ >= 0) pidfdSendSignal(fd(handle_), SIGTERM);
}

Result<CapturedCommand> captureCommand(const ProcessSpec& spec, const Context& ctx, CaptureLimit limit) {
  if (auto e = ctx.check(); !e) return fail(e.error());
  ProcessSpec piped = spec;
  piped.output = PipeOutput{};
  auto started = Process::start(piped);
  if (!started) return fail(started.error());
  Process& child = *started;
  OutputPipe out = child.takeOutput();
  const int readFd = fd(out.readEnd_);
  const int handle = fd(child.handle_);
  const int wake = fd(out.wake_);
  // The pipe's stop signal doubles as the end of the context.
  auto subscription = ctx.onDone([&out] { out.stop(); });

  OutputCollector output(limit);
  bool pipeOpen = true;
  bool exited = false;
  bool cutShort = false;
  char buf[8192];
  // Read until the pipe closes, or until the child has ended and its pipe is drained: a
  // grandchild that keeps the pipe open must not hold us.
  while (pipeOpen) {
    pollfd p[3] = {{readFd, POLLIN, 0}, {handle, POLLIN, 0}, {wake, POLLIN, 0}};
    int rc = ::poll(p, exited ? 1 : 3, exited ? 0 : -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) break;
    if (!exited && (p[2].revents & POLLIN)) {
      // Ended at once, so that what it printed until now is all the pipe holds.
      child.kill();
      cutShort = true;
      takeWhatIsThere(readFd, output, limit.bytes);
      break;
    }
    if (p[0].revents & (POLLIN | POLLHUP)) {
      ssize_t n = ::read(readFd, buf, sizeof buf);
      if (n > 0) {
        output.append(std::string_view(buf, static_cast<std::size_t>(n)));
      } else if (n == 0 || errno != EINTR) {
        pipeOpen = false;
      }
      continue;
    }
    if (!exited && (p[1].revents & POLLIN)) exited = true;
  }
  subscription.reset();
  if (cutShort || (ctx.done() && !exited && !child.waitFor(std::chrono::milliseconds(0)))) {
    child.kill();
    child.wait();
    return CapturedCommand{.output = output.take(), .ended = fail(*ctx.err())};
  }
  ExitStatus status = child.wait();
  return CapturedCommand{.output = output.take(), .ended = status};
}

Status startDetached(const ProcessSpec& spec) {
  // setsid -f forks the program into a session of its own and ends at once, so the program
  // is never this process's child: nothing here has to reap it, and it outlives us. Its exec
  // happens out of sight, so what would make it fail is looked at first.
  const std::string program = spec.program.string();
  if (program.find('/') != std::string::npos && ::access(program.c_str(), X_OK) != 0)
    return fail(program + ": " + systemMessage(errno));
  ProcessSpec starter{"setsid", {"-f", program}, spec.environment, spec.workingDir, DiscardOutput{}};
  starter.args.insert(starter.args.end(), spec.args.begin(), spec.args.end());
  auto started = Process::start(starter);
  if (!started) return fail(started.error());
  auto status = started->waitFor(std::chrono::seconds(10));
  if (!status) return fail(program + ": the starter did not return");
  if (!status->success()) return fail(program + ": the starter ended with " + status->text());
  return {};
}

}  // namespace mirtal
