#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "service/svcproto.h"
#include "state/hub.h"
#include "update/download.h"
#include "update/pending.h"
#include "update/source.h"
#include "util/context.h"
#include "util/error.h"

namespace mirtal {

// What the update checker and "Обновить сейчас" reach outside the update component.
struct UpdaterLinks {
  std::function<Result<std::filesystem::path>()> executable;
  std::function<bool()> elevated;
  // The setup program owns the installation (two copies installed): updates come through it.
  std::function<bool(const std::filesystem::path&)> setupRequired;
  std::function<bool(const std::filesystem::path&)> protectedInstall;
  // Opens an address in the user's default browser.
  std::function<void(const std::string&)> openAddress;
  // The toast for a newly found version.
  std::function<void(const std::string& title, const std::string& body)> notify;
  // Ends the connection, whatever state it is in.
  std::function<void()> stopConnection;
  // Asks the service to stage and put in place the downloaded file; its answer.
  std::function<Result<svcResponse>(const std::string& path)> serviceUpdate;
  std::function<Status(const std::filesystem::path& executable, bool connect)> relaunch;
  // Starts the executable elevated through the elevation prompt, without waiting for it;
  // false when the user declined or it could not start.
  std::function<bool(const std::filesystem::path& executable, const std::vector<std::string>& args)>
      runElevated;
  // Marks the client as quitting and asks the shell to quit.
  std::function<void()> quit;
  int ownProcessId = 0;
};

struct UpdaterTimings {
  std::chrono::milliseconds checkEvery{3'600'000};
  AttemptWait attemptWait = sleepingWait();
};

// The update checker and its banner ("update" in the state), and the page's "ApplyUpdate".
class Updater {
 public:
  Updater(StateHub& hub, const UpdateSource& source, const PendingStore& store, Context life,
          UpdaterLinks links, UpdaterTimings timings = {});

  // Checks at once and then every hour until the client ends; an elevated client never does.
  void updateLoop();
  // One check: a newer manifest is announced, downloaded and verified, and the banner shows
  // what the user can do. A manifest that cannot be had leaves the state as it is.
  void checkUpdate();
  void publishUpdate(const std::string& name, int code, bool ready, bool setup);
  // "Обновить сейчас" and "Скачать установщик": "" once the client is on its way to the new
  // build (or the setup program's page is open), else "update_missing" or "update_failed".
  std::string ApplyUpdate();

 private:
  // The restart into the updated executable, the road chosen by the process's rights and by
  // the service's answer; false when nothing could be started.
  bool restartUpdated(const std::filesystem::path& exe, const pendingUpdate& pending, bool wasConnected);

  StateHub& hub_;
  const UpdateSource& source_;
  const PendingStore& store_;
  Context life_;
  UpdaterLinks links_;
  UpdaterTimings timings_;
};

}  // namespace mirtal
