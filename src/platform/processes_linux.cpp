#include "platform/processes.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <filesystem>
#include <system_error>

#include "platform/pidfd_linux.h"
#include "platform/unique_fd_linux.h"
#include "util/files.h"

namespace mirtal {

namespace {

namespace fs = std::filesystem;

std::optional<int> pidOf(const std::string& entry) {
  int pid = 0;
  auto [end, ec] = std::from_chars(entry.data(), entry.data() + entry.size(), pid);
  if (ec != std::errc() || end != entry.data() + entry.size() || pid <= 0) return std::nullopt;
  return pid;
}

std::string baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string contentOf(const fs::path& path) { return readFile(path).value_or(std::string()); }

// The executable's own path gives the full name; the short "comm" is cut at 15 characters.
// Other users' processes hide their executable from a normal user, so their first argument
// stands in, and "comm" only where even that is empty (kernel threads).
std::string processName(const fs::path& dir) {
  std::error_code ec;
  fs::path exe = fs::read_symlink(dir / "exe", ec);
  if (!ec) {
    std::string path = exe.string();
    constexpr std::string_view deleted = " (deleted)";
    if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
    return baseName(path);
  }
  std::string cmdline = contentOf(dir / "cmdline");
  std::string first = cmdline.substr(0, cmdline.find('\0'));
  if (!first.empty()) return baseName(first);
  std::string comm = contentOf(dir / "comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

// A zombie has ended; only its parent has not collected it yet.
bool hasEnded(const fs::path& dir) {
  std::string stat = contentOf(dir / "stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

}  // namespace

std::optional<std::vector<ProcessEntry>> processSnapshot() {
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  if (ec) return std::nullopt;
  std::vector<ProcessEntry> processes;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    auto pid = pidOf(it->path().filename().string());
    if (!pid || hasEnded(it->path())) continue;
    std::string name = processName(it->path());
    if (!name.empty()) processes.push_back({*pid, std::move(name)});  // empty: it ended meanwhile
  }
  return processes;
}

bool terminateProcess(int pid, std::chrono::milliseconds wait, std::string_view name) {
  // A descriptor of the process itself: signal and wait can never reach a reused id.
  UniqueFd handle(pidfdOpen(pid));
  if (!handle) return false;
  // The id may have been reused between the snapshot and the descriptor; from here on it
  // names one process for good, so this look at its name is the last one needed.
  if (!name.empty() && processName(fs::path("/proc") / std::to_string(pid)) != name) return true;
  return pidfdSendSignal(handle.get(), SIGKILL) == 0 && pidfdEndsWithin(handle.get(), wait);
}

int currentProcessId() { return static_cast<int>(::getpid()); }

bool waitForProcessEnd(int pid, std::chrono::milliseconds wait) {
  UniqueFd handle(pidfdOpen(pid));
  if (!handle) return true;
  return pidfdEndsWithin(handle.get(), wait);
}

}  // namespace mirtal
