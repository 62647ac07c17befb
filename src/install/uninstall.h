#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "platform/values.h"

namespace mirtal {

// Shows the user a message (title, text) and returns once it has been seen.
using ShowMessage = std::function<void(const std::string& title, const std::string& text)>;

// Removes this user's traces of the client: its shortcuts, the per-user uninstall key of
// earlier versions, the cache folder (extracted core, downloaded updates), the data folder
// (session and other records) and, once this process has ended, the legacy per-user
// install folder; then tells the user. Every step is best effort and the next one runs
// regardless. The service, the setup program's record and folder, and the user's proxy
// settings are left alone. legacyRemovalDelay: how long the legacy folder's removal waits
// for this process to end.
void uninstall(ValueStore& values, const ShowMessage& show,
               std::chrono::milliseconds legacyRemovalDelay = std::chrono::seconds(2));

}  // namespace mirtal
