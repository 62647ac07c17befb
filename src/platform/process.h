#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/context.h"
#include "util/error.h"

namespace mirtal {

struct ProcessSpec {
  std::filesystem::path program;  // an absolute path, or a bare name looked up in PATH
  std::vector<std::string> args;  // the arguments after the program name
  std::vector<std::pair<std::string, std::string>> environment;  // added to, or replacing in, ours
  std::optional<std::filesystem::path> workingDir;
  std::optional<std::filesystem::path> outputFile;  // standard output and error appended; else discarded
};

struct ExitStatus {
  int code = -1;   // the exit code when the process exited
  int signal = 0;  // the signal that ended it, 0 when it exited
  bool success() const { return signal == 0 && code == 0; }
  // "exit status 3" or "signal: killed".
  std::string text() const;
};

// A child process started hidden, with no descriptors of ours but its standard streams.
// Destroying a Process whose child still runs kills and reaps it, so no zombie is left.
class Process {
 public:
  static Result<Process> start(const ProcessSpec& spec);

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  int pid() const { return pid_; }
  // The exit status once the child has ended, nullopt while it still runs after the wait.
  std::optional<ExitStatus> waitFor(std::chrono::milliseconds timeout);
  ExitStatus wait();
  // Safe from any thread while another thread waits.
  void kill();
  void terminate();

 private:
  Process(int pid, int handle, int outputFd) : pid_(pid), handle_(handle), outputFd_(outputFd) {}
  void release();
  friend Result<struct CommandOutput> runCommand(const ProcessSpec&, const Context&, std::size_t);

  int pid_ = -1;
  int handle_ = -1;    // a pidfd on Linux: signals and waits never reach a reused process id
  int outputFd_ = -1;  // read end of the captured output, for runCommand
  std::optional<ExitStatus> exit_;
};

struct CommandOutput {
  ExitStatus status;
  std::string output;  // standard output and error together, at most the requested size
};

// Runs a command hidden and waits for it, capturing its output. The command is killed when
// the context ends, and the context's error is returned.
Result<CommandOutput> runCommand(const ProcessSpec& spec, const Context& ctx, std::size_t maxOutput = 1 << 20);

}  // namespace mirtal
