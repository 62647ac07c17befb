#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "conflicts/conflicts.h"
#include "conflicts/sheet.h"
#include "conflicts/unload.h"
#include "state/hub.h"
#include "util/error.h"

namespace mirtal {

// The last unload attempt, for the diagnostic report.
struct reportUnload {
  std::string At{};                      // "at": start of the unload, UTC
  std::vector<std::string> Requested{};  // "requested": the labels asked for
  std::vector<std::string> Killed{};     // "killed": executables ended over all passes
  std::vector<std::string> Failed{};     // "failed": what would not stop in the last pass
  std::vector<std::string> Remaining{};  // "remaining": requested labels still found afterwards
  std::string Error{};                   // "error": the code of a pass that failed as a whole
  friend bool operator==(const reportUnload&, const reportUnload&) = default;
};

// The last four keys are left out when empty.
nlohmann::ordered_json toJson(const reportUnload& unload);

// Stops the programs of the labels: what ended and what would not, or an error when the
// whole pass failed.
using Unloader = std::function<Result<UnloadOutcome>(const std::vector<std::string>& labels)>;

// Stops them in this process, which must run with administrator rights; never fails as a whole.
Unloader inProcessUnloader(const UnloadTimings& timings = {});

struct ConflictChoiceLinks {
  // Resumes the attempt the sheet stopped: the connect sequence in this mode, with or without
  // the conflicts override, no recovery record; its code.
  std::function<std::string(const std::string& mode, bool ignoreConflicts)> connect;
  // Called under the state lock, so it must take no lock: true while the program quits or a
  // disconnect runs.
  std::function<bool()> stopping;
  std::function<std::vector<Conflict>()> scan;
  std::function<bool()> elevated;
  // Makes the service ready, showing the elevation prompt if it has to be installed.
  std::function<bool()> ensureServiceWithPrompt;
  Unloader inProcess;  // used when this process is elevated
  Unloader remote;     // the service's "unload"
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
  // Lets the ended programs' restarters show themselves before the re-scan.
  std::chrono::milliseconds passPause{1000};
};

// The conflicts sheet's four choices. The sheet is shared with the connect sequence and, like
// the unload records kept here, is touched only under the state lock.
class ConflictChoices {
 public:
  ConflictChoices(StateHub& hub, ConflictSheet& sheet, ConflictChoiceLinks links);

  // Stops the sheet's programs other than antivirus ones, then resumes the attempt; the code
  // to show, empty when there is nothing to report (also when busy or no sheet is pending).
  // Blocks for the whole unload; the state lock is free meanwhile, so a disconnect can cut it
  // short after the pass under way.
  std::string unloadConflicts();
  // Resumes the attempt skipping programs other than antivirus ones; empty with no sheet.
  std::string connectIgnoringConflicts();
  // Closes the sheet without connecting.
  void dismiss();
  // Never shows antivirus programs on the sheet again, in this run and the next ones.
  void hideAVWarning();

  // For the diagnostic report. Each takes the state lock: never call from inside hub.update.
  std::optional<reportUnload> lastUnload() const;
  // Failed, then Remaining, of the last unload.
  std::vector<std::string> unloadFailed() const;

 private:
  struct Pending {
    std::string mode;
    std::vector<std::string> labels;
  };
  std::optional<Pending> takePending();
  reportUnload unload(const std::vector<std::string>& labels);
  void runPasses(const Unloader& unloader, reportUnload& record);
  const Unloader* chooseUnloader() const;
  std::vector<std::string> stillRunning(const std::vector<std::string>& requested) const;
  bool canceled();
  // Keeps the record; true when a disconnect cancelled the unload.
  bool finish(const reportUnload& record);

  StateHub& hub_;
  ConflictSheet& sheet_;
  ConflictChoiceLinks links_;
  std::optional<reportUnload> lastUnload_;  // under the state lock
  std::vector<std::string> unloadFailed_;   // under the state lock
};

}  // namespace mirtal
