#include "update/updater.h"

#include "update/restart.h"

namespace mirtal {

namespace fs = std::filesystem;

namespace {

// The version code held in the banner; 0 when there is none.
int heldCode(const State& state) {
  const auto& update = state.Update;
  if (!update.is_object()) return 0;
  auto it = update.find("version_code");
  return it != update.end() && it->is_number_integer() ? it->get<int>() : 0;
}

bool heldFlag(const State& state, const char* key, bool& into) {
  const auto& update = state.Update;
  if (!update.is_object()) return false;
  auto it = update.find(key);
  if (it == update.end() || !it->is_boolean()) return false;
  into = it->get<bool>();
  return true;
}

}  // namespace

Updater::Updater(StateHub& hub, const UpdateSource& source, const PendingStore& store, Context life,
                 UpdaterLinks links, UpdaterTimings timings)
    : hub_(hub),
      source_(source),
      store_(store),
      life_(std::move(life)),
      links_(std::move(links)),
      timings_(std::move(timings)) {}

void Updater::updateLoop() {
  if (links_.elevated()) return;
  do checkUpdate();
  while (life_.sleepFor(timings_.checkEvery));
}

void Updater::checkUpdate() {
  auto manifest = source_.fetchManifest(life_);
  if (!manifest || !store_.newer(manifest->VersionCode)) return;
  if (auto exe = links_.executable(); exe && links_.setupRequired(*exe)) {
    publishUpdate(manifest->VersionName, manifest->VersionCode, true, true);
    return;
  }
  const int held = hub_.update([](State& state, stored&) { return heldCode(state); });
  if (held != manifest->VersionCode)
    publishUpdate(manifest->VersionName, manifest->VersionCode, false, false);
  auto record = downloadUpdate(life_, source_, store_, *manifest, timings_.attemptWait);
  if (!record) {
    // Ending the client is no failed download: the next run checks again.
    if (life_.done()) return;
    publishUpdate(manifest->VersionName, manifest->VersionCode, true, true);
    return;
  }
  publishUpdate(record->VersionName, record->VersionCode, true, false);
}

void Updater::publishUpdate(const std::string& name, int code, bool ready, bool setup) {
  const auto held = hub_.update([&](State& state, stored&) -> std::optional<int> {
    const int previous = heldCode(state);
    bool heldReady = false, heldSetup = false;
    if (previous == code && heldFlag(state, "ready", heldReady) && heldFlag(state, "setup", heldSetup) &&
        heldReady == ready && heldSetup == setup)
      return std::nullopt;
    state.Update = {{"version_name", name}, {"version_code", code}, {"ready", ready}, {"setup", setup}};
    return previous;
  });
  if (!held) return;
  hub_.emit();
  if (*held != code) links_.notify("Доступен Миртал VPN " + name, "Откройте приложение, чтобы обновиться.");
}

std::string Updater::ApplyUpdate() {
  auto exe = links_.executable();
  if (!exe) return "update_missing";
  bool setup = false;
  hub_.update([&](State& state, stored&) { heldFlag(state, "setup", setup); });
  if (setup || links_.setupRequired(*exe)) {
    links_.openAddress(source_.setupAddress());
    return "";
  }
  auto pending = store_.loadPending();
  if (!pending) return "update_missing";
  const bool wasConnected = hub_.update([](State& state, stored&) { return state.Phase == "connected"; });
  links_.stopConnection();
  if (!restartUpdated(*exe, *pending, wasConnected)) return "update_failed";
  links_.quit();
  return "";
}

bool Updater::restartUpdated(const fs::path& exe, const pendingUpdate& pending, bool wasConnected) {
  // An elevated client installs at its next start, as elevated as it is now.
  if (links_.elevated())
    return links_.protectedInstall(exe) && links_.relaunch(exe, wasConnected).has_value();
  auto answer = links_.serviceUpdate(pending.Path);
  if (answer && answer->OK) return links_.relaunch(exe, wasConnected).has_value();
  if (!links_.protectedInstall(exe)) return links_.relaunch(exe, wasConnected).has_value();
  // Under the protected folder only an elevated start of the client can put the file in place.
  return links_.runElevated(exe, restartArguments(links_.ownProcessId, wasConnected));
}

}  // namespace mirtal
