#include "fakes/traced_process.h"

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <system_error>

extern char** environ;

namespace mirtal::testing {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throwSystemError(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

std::vector<std::string> mergedEnvironment(const std::vector<std::pair<std::string, std::string>>& added) {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    auto equals = text.find('=');
    if (equals != std::string_view::npos)
      variables[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
  }
  for (const auto& [name, value] : added) variables[name] = value;
  std::vector<std::string> lines;
  for (const auto& [name, value] : variables) lines.push_back(name + "=" + value);
  return lines;
}

}  // namespace

TracedProcess::TracedProcess(const fs::path& program,
                             const std::vector<std::pair<std::string, std::string>>& environment,
                             const fs::path& output) {
  // Everything the child needs is made before the fork: after it, a child of a process with
  // threads may only make system calls.
  std::vector<std::string> lines = mergedEnvironment(environment);
  std::vector<char*> envp;
  for (auto& line : lines) envp.push_back(line.data());
  envp.push_back(nullptr);
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (in < 0 || out < 0) {
    int err = errno;
    ::close(in);
    ::close(out);
    throw std::system_error(err, std::generic_category(), "open");
  }

  pid_ = ::fork();
  if (pid_ == 0) {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
        ::dup2(out, 2) < 0)
      ::_exit(127);
    ::close_range(3, ~0U, 0);
    ::execve(path.c_str(), argv, envp.data());
    ::_exit(127);
  }
  int forkError = errno;
  ::close(in);
  ::close(out);
  if (pid_ < 0) throw std::system_error(forkError, std::generic_category(), "fork");

  // The child stops at its exec; from there on every system call of its main thread stops too.
  int status = 0;
  if (::waitpid(pid_, &status, 0) != pid_ || !WIFSTOPPED(status)) {
    ended_ = true;
    throw std::runtime_error("the traced program did not start: " + path);
  }
  if (::ptrace(PTRACE_SETOPTIONS, pid_, nullptr,
               PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL) != 0) {
    int err = errno;
    kill();
    throw std::system_error(err, std::generic_category(), "ptrace(PTRACE_SETOPTIONS)");
  }
}

TracedProcess::~TracedProcess() {
  if (!ended_) kill();
}

std::optional<SyscallStop> TracedProcess::next() {
  while (!ended_) {
    if (::ptrace(PTRACE_SYSCALL, pid_, nullptr, reinterpret_cast<void*>(static_cast<long>(pendingSignal_))) !=
        0)
      throwSystemError("ptrace(PTRACE_SYSCALL)");
    pendingSignal_ = 0;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) throwSystemError("waitpid");
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      ended_ = true;
      break;
    }
    // A program that executes itself again (a sanitizer's runtime may) only reports it.
    if (status >> 16 == PTRACE_EVENT_EXEC) continue;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      // A signal for the program: it gets it when it goes on.
      pendingSignal_ = WSTOPSIG(status);
      continue;
    }
    __ptrace_syscall_info info{};
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid_, reinterpret_cast<void*>(sizeof info), &info) <= 0)
      throwSystemError("ptrace(PTRACE_GET_SYSCALL_INFO)");
    SyscallStop stop;
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
      stop.entering = true;
      stop.number = entered_ = info.entry.nr;
      for (std::size_t i = 0; i < stop.args.size(); ++i) stop.args[i] = info.entry.args[i];
    } else {
      stop.number = entered_;
      stop.result = info.exit.rval;
    }
    return stop;
  }
  return std::nullopt;
}

std::string TracedProcess::readString(std::uint64_t address) const {
  constexpr std::size_t kLimit = 4096;
  std::string text;
  while (text.size() < kLimit) {
    errno = 0;
    long word = ::ptrace(PTRACE_PEEKDATA, pid_, reinterpret_cast<void*>(address + text.size()), nullptr);
    if (errno != 0) break;
    char bytes[sizeof word];
    std::memcpy(bytes, &word, sizeof word);
    for (char c : bytes) {
      if (c == '\0') return text;
      text.push_back(c);
    }
  }
  return text;
}

void TracedProcess::kill() {
  if (ended_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) == pid_ && !WIFEXITED(status) && !WIFSIGNALED(status)) {
  }
  ended_ = true;
}

}  // namespace mirtal::testing
