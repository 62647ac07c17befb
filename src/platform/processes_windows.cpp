#include "platform/processes.h"

#include <windows.h>
#include <tlhelp32.h>

#include "platform/unique_handle_windows.h"
#include "platform/wide_windows.h"

namespace mirtal {

namespace {

// The snapshot's file name of the process, nullopt when the snapshot does not hold it.
std::optional<std::string> snapshotName(DWORD pid) {
  auto processes = processSnapshot();
  if (!processes) return std::nullopt;
  for (const auto& entry : *processes)
    if (static_cast<DWORD>(entry.pid) == pid) return entry.name;
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<ProcessEntry>> processSnapshot() {
  UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return std::nullopt;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  std::vector<ProcessEntry> processes;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    entry.szExeFile[std::size(entry.szExeFile) - 1] = L'\0';
    processes.push_back({static_cast<int>(entry.th32ProcessID), utf8FromWide(entry.szExeFile).value_or(std::string())});
  }
  if (processes.empty()) return std::nullopt;  // there is always at least ourselves
  return processes;
}

bool terminateProcess(int pid, std::chrono::milliseconds wait, std::string_view name) {
  UniqueHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!process) return false;
  // While the handle is open the id cannot pass to another process, so a snapshot taken now
  // names the very process the handle holds; one it no longer lists has ended.
  if (!name.empty()) {
    auto current = snapshotName(static_cast<DWORD>(pid));
    if (!current || *current != name) return true;
  }
  // Refused when the process is already on its way out; the wait tells.
  TerminateProcess(process.get(), 1);
  return signalledWithin(process.get(), wait);
}

int currentProcessId() { return static_cast<int>(GetCurrentProcessId()); }

bool waitForProcessEnd(int pid, std::chrono::milliseconds wait) {
  UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!process) return true;
  return signalledWithin(process.get(), wait);
}

}  // namespace mirtal
