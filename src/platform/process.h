#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/context.h"
#include "util/error.h"

namespace mirtal {

struct DiscardOutput {};
struct PipeOutput {};  // read through Process::takeOutput
// Where a child's standard output and standard error go: nowhere, appended to a file, or into
// a pipe.
using ProcessOutput = std::variant<DiscardOutput, std::filesystem::path, PipeOutput>;

struct ProcessSpec {
  // An absolute path, or a bare name looked up in PATH, never in the current folder (Windows:
  // a name without an extension gets ".exe").
  std::filesystem::path program;
  std::vector<std::string> args;  // the arguments after the program name
  std::vector<std::pair<std::string, std::string>> environment;  // added to, or replacing in, ours
  std::optional<std::filesystem::path> workingDir;
  ProcessOutput output;
};

struct CaptureLimit;
struct CapturedCommand;

// The reading end of a child's output pipe. One thread reads; stop may come from any thread.
class OutputPipe {
 public:
  OutputPipe() = default;  // no pipe: nothing to read
  OutputPipe(OutputPipe&& other) noexcept;
  OutputPipe& operator=(OutputPipe&& other) noexcept;
  OutputPipe(const OutputPipe&) = delete;
  OutputPipe& operator=(const OutputPipe&) = delete;
  ~OutputPipe();

  // Waits for output and moves up to into.size() bytes of it into into. 0 is the end: every
  // writer has closed the pipe, or stop came and the pipe holds nothing more.
  std::size_t read(std::span<char> into);
  // From now on read waits no more: it hands over what the pipe already holds, then ends.
  // For a child that has ended while a descendant of it still holds the pipe open.
  void stop();

 private:
  friend class Process;
  friend Result<CapturedCommand> captureCommand(const ProcessSpec&, const Context&, CaptureLimit);
  OutputPipe(std::intptr_t readEnd, std::intptr_t wake) : readEnd_(readEnd), wake_(wake) {}
  void release();

  // -1 when there is none. Linux: descriptors; Windows: handles (an overlapped pipe, so that
  // a read can be given up).
  std::intptr_t readEnd_ = -1;
  std::intptr_t wake_ = -1;  // signalled by stop; Linux: an eventfd; Windows: an event
};

struct ExitStatus {
  int code = -1;   // the exit code when the process exited
  int signal = 0;  // the signal that ended it, 0 when it exited; always 0 on Windows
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
  // The output pipe of a child started with PipeOutput, once; else an empty one.
  OutputPipe takeOutput() { return std::move(output_); }
  // The exit status once the child has ended, nullopt while it still runs after the wait.
  std::optional<ExitStatus> waitFor(std::chrono::milliseconds timeout);
  ExitStatus wait();
  // Safe from any thread while another thread waits.
  // Ends the child at once (Windows: TerminateProcess with the exit code 1).
  void kill();
  // Asks the child to end (Linux: SIGTERM). A windowless Windows child has no console of ours
  // to send a break to and no window to close, so there it ends the child as kill does.
  void terminate();

 private:
  Process(int pid, std::intptr_t handle, OutputPipe output)
      : pid_(pid), handle_(handle), output_(std::move(output)) {}
  void release();
  friend Result<CapturedCommand> captureCommand(const ProcessSpec&, const Context&, CaptureLimit);

  int pid_ = -1;
  // Signals and waits through it never reach a reused process id. Linux: a pidfd;
  // Windows: the process handle.
  std::intptr_t handle_ = -1;
  OutputPipe output_;
  std::optional<ExitStatus> exit_;
};

// Starts the program as a launch of its own (Windows: its windows shown, not hidden; Linux: in
// a session of its own, output discarded) and lets it go: this process never waits for it or
// ends it, and it outlives this process. The error of starting it, if any.
Status startDetached(const ProcessSpec& spec);

struct CommandOutput {
  ExitStatus status;
  std::string output;  // standard output and error together, at most the requested size
};

// Runs a command hidden and waits for it, capturing its output. The command is killed when
// the context ends, and the context's error is returned.
Result<CommandOutput> runCommand(const ProcessSpec& spec, const Context& ctx, std::size_t maxOutput = 1 << 20);

// Which part of an output longer than its limit a capture keeps.
enum class KeptOutput { first, last };

struct CaptureLimit {
  std::size_t bytes = 1 << 20;
  KeptOutput keep = KeptOutput::first;
};

// What a command printed, and how it ended: its exit status, or the context's error when the
// context ended first and the command was killed.
struct CapturedCommand {
  std::string output;  // standard output and error together, within the limit
  Result<ExitStatus> ended;
};

// As runCommand, but a command killed at the end of the context still gives what it printed
// until then. Fails only when the command cannot be started (or the context has already ended).
Result<CapturedCommand> captureCommand(const ProcessSpec& spec, const Context& ctx, CaptureLimit limit);

// Collects output within a CaptureLimit, in time linear in what it is given.
class OutputCollector {
 public:
  explicit OutputCollector(CaptureLimit limit) : limit_(limit) {}
  void append(std::string_view chunk);
  std::string take();

 private:
  CaptureLimit limit_;
  std::string text_;
};

}  // namespace mirtal
