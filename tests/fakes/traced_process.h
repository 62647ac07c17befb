#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mirtal::testing {

// A stop of the traced thread at a system call: as it enters the call (its number and
// arguments) or as the call returns (the number it entered with, and its result).
struct SyscallStop {
  bool entering = false;
  std::uint64_t number = 0;
  std::array<std::uint64_t, 6> args{};
  std::int64_t result = 0;
};

// A program started under ptrace whose main thread stops at every system call it makes, so
// that a test can end it at an exact point of its work however slow the machine is; its other
// threads run freely. All calls must come from the thread that made it (the tracer).
class TracedProcess {
 public:
  // Starts the program with these variables added to (or replacing in) our environment, its
  // standard output and error appended to the output file. Throws when it cannot be started.
  TracedProcess(const std::filesystem::path& program,
                const std::vector<std::pair<std::string, std::string>>& environment,
                const std::filesystem::path& output);
  ~TracedProcess();
  TracedProcess(const TracedProcess&) = delete;
  TracedProcess& operator=(const TracedProcess&) = delete;

  // Lets the main thread run to its next system-call stop; nullopt once the process has ended.
  std::optional<SyscallStop> next();
  // The text at the address in the process's memory, up to its terminating zero.
  std::string readString(std::uint64_t address) const;
  // Ends the process with SIGKILL where it stands and reaps it.
  void kill();

 private:
  int pid_ = -1;
  bool ended_ = false;
  int pendingSignal_ = 0;
  std::uint64_t entered_ = 0;
};

}  // namespace mirtal::testing
