#include "update/start.h"

#include "install/record.h"
#include "util/utf8.h"

namespace mirtal {

bool applyUpdateAtStart(const Context& ctx, const StartTimeUpdate& links, bool connect) {
  const auto& exe = links.executable;
  if (setupUpdateRequired(exe, links.values)) return false;
  removeReplacedExecutable(exe);
  auto pending = links.elevated ? links.store.pendingMetadata() : links.store.loadPending();
  if (pending) {
    if (applyPendingUpdate(ctx, links.elevated, links.staging, pathFromUtf8(pending->Path), exe)) {
      // An elevated process leaves the user's folder to the user's next launch, which finds
      // the record stale and clears it.
      if (!links.elevated) links.store.clearPending();
      if (links.relaunch(exe, connect)) return true;
    }
  } else if (!links.elevated) {
    links.store.clearStalePending();
  }
  syncInstalledVersion(exe, links.values);
  return false;
}

}  // namespace mirtal
