#pragma once

#include <filesystem>
#include <functional>

#include "platform/values.h"
#include "update/apply.h"
#include "update/pending.h"
#include "util/context.h"
#include "util/error.h"

namespace mirtal {

// What a desktop launch needs to put a pending update in place before it opens a window.
struct StartTimeUpdate {
  std::filesystem::path executable;
  bool elevated = false;
  const PendingStore& store;
  StagingLinks staging;
  ValueStore& values;  // the setup program's record
  std::function<Status(const std::filesystem::path& executable, bool connect)> relaunch;
};

// The start-time steps once the predecessor has ended: unless the setup program owns the
// files, deletes the build a previous update replaced, puts a usable pending update in place
// (an elevated process trusts the record alone, since staging verifies the file against a
// fresh manifest; an unelevated one checks the file's checksum) and starts the new build with
// "--connect" exactly when this launch had it. True when the new build was started: this
// process then ends without a window. Otherwise stale update files are cleared and the
// setup record's version kept current, and the launch goes on.
bool applyUpdateAtStart(const Context& ctx, const StartTimeUpdate& links, bool connect);

}  // namespace mirtal
