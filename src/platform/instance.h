#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/error.h"

namespace mirtal {

// What a later launch hands to the running instance.
struct Launch {
  std::vector<std::string> args;
  std::filesystem::path workingDir;
};

// Held by the one running instance of the desktop client for as long as it lives.
class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
};

// Takes a later launch in the running instance; what it returns (one line, or nothing) is
// handed back to that launch to tell its user.
using LaunchHandler = std::function<std::string(Launch)>;

struct InstanceClaim {
  std::unique_ptr<InstanceLock> lock;  // null: another instance runs and took the launch
  std::string answer;                  // what the running instance said back, when it took it
};

// Claims the single-instance lock named by `id` (a reverse-domain identifier) for the current
// user. If no instance runs, this process becomes it: the lock is returned and `onLaunch` runs,
// on a thread of the lock, for every later launch. If one runs, `launch` is handed to it and
// the claim holds no lock but the instance's answer. Fails when the running instance does not
// take the launch.
// Linux: a lock file and a Unix socket in $XDG_RUNTIME_DIR, or in a private folder of the user
// under the temporary folder. Windows: a mutex in the session's Local\ namespace and a named
// pipe, both named from the id, the user's SID and the session.
Result<InstanceClaim> claimInstance(const std::string& id, const Launch& launch, LaunchHandler onLaunch);

}  // namespace mirtal
