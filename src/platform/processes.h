#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirtal {

// One running process as a snapshot sees it.
struct ProcessEntry {
  int pid = 0;
  // The executable's file name without folders, spelled as the system has it
  // (Windows: the snapshot's file name; Linux: the base name of the executable's path).
  std::string name;
};

// Every running process; nullopt when the system gives no list.
std::optional<std::vector<ProcessEntry>> processSnapshot();

// Ends the process at once (it gets no chance to refuse) and waits for it to be gone;
// false when it could not be reached or ended, or did not end within the wait. With a name
// (as a snapshot gave it), a process that no longer carries it is left alone and counts as
// ended: the one the snapshot saw is gone and its id has been given to another.
bool terminateProcess(int pid, std::chrono::milliseconds wait, std::string_view name = {});

// The id of this process.
int currentProcessId();

// Waits until the process ends, at most the given time, with no right over it but to wait
// (Windows: SYNCHRONIZE). Returns at once when there is no such process; false when it still
// runs after the wait.
bool waitForProcessEnd(int pid, std::chrono::milliseconds wait);

}  // namespace mirtal
