#pragma once

#include <string>
#include <vector>

#include "conflicts/conflicts.h"
#include "state/state.h"

namespace mirtal {

// The conflicts sheet's side of a run. Read and written only under the state lock, by the
// connect sequence that opens the sheet and by the choices the user makes on it.
struct ConflictSheet {
  std::string mode;             // of the attempt that stopped to show the sheet; empty: none pending
  bool avShown = false;         // antivirus programs have been shown once in this run
  bool unloadCanceled = false;  // a disconnect came while programs were being stopped
};

// Opens the sheet before an attempt in this mode if any of the programs found is to be shown:
// an antivirus only once per run and never once the user hid that warning, any other program
// unless the user chose to connect anyway. The shown programs go to the state's "conflicts"
// and the mode is remembered for resuming; true when the sheet opened. The phase is left alone.
bool offerConflicts(ConflictSheet& sheet, State& state, bool hideAV, const std::vector<Conflict>& found,
                    const std::string& mode, bool ignoreConflicts);

// Closes the sheet: nothing shown, no attempt to resume.
void closeConflictSheet(ConflictSheet& sheet, State& state);

// The labels of the antivirus programs found (antivirus true) or of the others, in scan order.
std::vector<std::string> conflictLabels(const std::vector<Conflict>& found, bool antivirus);

}  // namespace mirtal
