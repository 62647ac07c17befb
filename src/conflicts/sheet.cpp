#include "conflicts/sheet.h"

#include <nlohmann/json.hpp>

namespace mirtal {

namespace {

bool isAntivirus(const Conflict& conflict) { return conflict.Kind == "av"; }

}  // namespace

bool offerConflicts(ConflictSheet& sheet, State& state, bool hideAV, const std::vector<Conflict>& found,
                    const std::string& mode, bool ignoreConflicts) {
  std::vector<nlohmann::json> shown;
  bool antivirusShown = false;
  for (const Conflict& conflict : found) {
    bool show = isAntivirus(conflict) ? !hideAV && !sheet.avShown : !ignoreConflicts;
    if (!show) continue;
    antivirusShown = antivirusShown || isAntivirus(conflict);
    shown.push_back(conflict);
  }
  if (shown.empty()) return false;
  if (antivirusShown) sheet.avShown = true;
  state.Conflicts = std::move(shown);
  sheet.mode = mode;
  return true;
}

void closeConflictSheet(ConflictSheet& sheet, State& state) {
  state.Conflicts.clear();
  sheet.mode.clear();
}

std::vector<std::string> conflictLabels(const std::vector<Conflict>& found, bool antivirus) {
  std::vector<std::string> labels;
  for (const Conflict& conflict : found)
    if (isAntivirus(conflict) == antivirus) labels.push_back(conflict.Label);
  return labels;
}

}  // namespace mirtal
