#include "conflicts/choices.h"

#include <algorithm>
#include <thread>

#include "util/utc_time.h"

namespace mirtal {

namespace {

// A program that restarts itself gets one more try.
constexpr int kUnloadPasses = 2;
const std::string kUnloadFailed = "unload_failed";
const std::string kServiceMissing = "service_missing";

void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

}  // namespace

nlohmann::ordered_json toJson(const reportUnload& unload) {
  nlohmann::ordered_json out{{"at", unload.At}, {"requested", unload.Requested}};
  auto putUnlessEmpty = [&](const char* key, const auto& value) {
    if (!value.empty()) out[key] = value;
  };
  putUnlessEmpty("killed", unload.Killed);
  putUnlessEmpty("failed", unload.Failed);
  putUnlessEmpty("remaining", unload.Remaining);
  putUnlessEmpty("error", unload.Error);
  return out;
}

Unloader inProcessUnloader(const UnloadTimings& timings) {
  return [timings](const std::vector<std::string>& labels) -> Result<UnloadOutcome> {
    return mirtal::unloadConflicts(labels, timings);
  };
}

ConflictChoices::ConflictChoices(StateHub& hub, ConflictSheet& sheet, ConflictChoiceLinks links)
    : hub_(hub), sheet_(sheet), links_(std::move(links)) {}

std::string ConflictChoices::unloadConflicts() {
  auto pending = takePending();
  if (!pending) return {};
  // Only antivirus programs on the sheet: they are never stopped, and the attempt goes on.
  if (pending->labels.empty()) return links_.connect(pending->mode, false);
  hub_.emit();

  const reportUnload record = unload(pending->labels);
  const bool canceled = finish(record);
  if (canceled) {
    hub_.emit();
    return {};
  }
  if (!record.Failed.empty() || !record.Remaining.empty()) {
    hub_.emit();
    return kUnloadFailed;
  }
  return links_.connect(pending->mode, false);
}

std::optional<ConflictChoices::Pending> ConflictChoices::takePending() {
  return hub_.update([&](State& state, stored&) -> std::optional<Pending> {
    if (links_.stopping() || state.Unloading || state.Phase == "connecting" || sheet_.mode.empty())
      return std::nullopt;
    std::vector<Conflict> shown;
    for (const auto& conflict : state.Conflicts) shown.push_back(conflict.get<Conflict>());
    Pending pending{.mode = sheet_.mode, .labels = conflictLabels(shown, false)};
    if (pending.labels.empty()) return pending;

    state.Unloading = true;
    sheet_.unloadCanceled = false;
    closeConflictSheet(sheet_, state);
    state.Error.clear();
    state.BlockingApps.clear();
    state.AntivirusHints.clear();
    unloadFailed_.clear();
    return pending;
  });
}

reportUnload ConflictChoices::unload(const std::vector<std::string>& labels) {
  reportUnload record{.At = utcText(links_.now()), .Requested = labels};
  if (const Unloader* unloader = chooseUnloader()) {
    runPasses(*unloader, record);
  } else {
    record.Failed = labels;
    record.Error = kServiceMissing;
    record.Remaining = stillRunning(labels);
  }
  return record;
}

void ConflictChoices::runPasses(const Unloader& unloader, reportUnload& record) {
  std::vector<std::string> labels = record.Requested;
  for (int pass = 0; pass < kUnloadPasses; ++pass) {
    auto outcome = unloader(labels);
    if (!outcome) {
      record.Failed = labels;
      record.Error = errorCode(outcome.error());
      record.Remaining = stillRunning(record.Requested);
      return;
    }
    append(record.Killed, outcome->killed);
    record.Failed = std::move(outcome->failed);
    std::this_thread::sleep_for(links_.passPause);
    record.Remaining = stillRunning(record.Requested);
    if (record.Remaining.empty() || canceled()) return;
    labels = record.Remaining;
  }
}

const Unloader* ConflictChoices::chooseUnloader() const {
  if (links_.elevated()) return &links_.inProcess;
  if (links_.ensureServiceWithPrompt()) return &links_.remote;
  return nullptr;
}

std::vector<std::string> ConflictChoices::stillRunning(const std::vector<std::string>& requested) const {
  const std::vector<std::string> found = conflictLabels(links_.scan(), false);
  std::vector<std::string> remaining;
  for (const auto& label : requested)
    if (std::ranges::find(found, label) != found.end()) remaining.push_back(label);
  return remaining;
}

bool ConflictChoices::canceled() {
  return hub_.update([&](State&, stored&) { return sheet_.unloadCanceled; });
}

bool ConflictChoices::finish(const reportUnload& record) {
  return hub_.update([&](State& state, stored&) {
    state.Unloading = false;
    lastUnload_ = record;
    unloadFailed_ = record.Failed;
    append(unloadFailed_, record.Remaining);
    // A disconnect owns the state it leaves: nothing of this unload is shown.
    if (sheet_.unloadCanceled) return true;
    state.BlockingApps = record.Remaining;
    if (!unloadFailed_.empty()) state.Error = kUnloadFailed;
    return false;
  });
}

std::string ConflictChoices::connectIgnoringConflicts() {
  const std::string mode = hub_.update([&](State&, stored&) { return sheet_.mode; });
  if (mode.empty()) return {};
  return links_.connect(mode, true);
}

void ConflictChoices::dismiss() {
  hub_.update([&](State& state, stored&) { closeConflictSheet(sheet_, state); });
  hub_.emit();
}

void ConflictChoices::hideAVWarning() {
  hub_.updateAndSave([](State&, stored& record) { record.HideAV = true; });
}

std::optional<reportUnload> ConflictChoices::lastUnload() const {
  return hub_.update([&](State&, stored&) { return lastUnload_; });
}

std::vector<std::string> ConflictChoices::unloadFailed() const {
  return hub_.update([&](State&, stored&) { return unloadFailed_; });
}

}  // namespace mirtal
