#pragma once

#include <chrono>
#include <functional>

#include "update/manifest.h"
#include "update/pending.h"
#include "update/source.h"
#include "util/context.h"
#include "util/error.h"

namespace mirtal {

// Waits before a further download attempt; false when the context ended first.
using AttemptWait = std::function<bool(const Context&, std::chrono::milliseconds)>;

// Waits the whole time unless the context ends.
AttemptWait sleepingWait();

// The manifest's build, downloaded into the update folder, verified and recorded as pending.
// A verified download of this build or a later one is reused. Three attempts, waiting 20 s
// before the second and 40 s before the third; the last attempt's error when all fail
// ("update_checksum" when the file arrived but did not match).
Result<pendingUpdate> downloadUpdate(const Context& ctx, const UpdateSource& source,
                                     const PendingStore& store, const Manifest& manifest,
                                     const AttemptWait& wait);

}  // namespace mirtal
