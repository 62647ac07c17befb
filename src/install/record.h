#pragma once

#include <filesystem>

#include "platform/values.h"

namespace mirtal {

// The setup program's installation record, and what follows from it for self-update and
// for where the service runs from. The setup program records itself in the machine-wide
// uninstall key "MirtalVPNSetup" (32-bit view) with the string values "InstallLocation", the
// absolute folder holding the installed client, and "DisplayVersion". On Linux the key lives
// in the machine-wide hive of the values store, under the same path.
//
// Each operation takes the values store it reads; the overloads without one use the
// system's store.

// The path without "." and ".." elements, doubled separators or a trailing separator;
// purely textual.
std::filesystem::path cleanedPath(const std::filesystem::path& path);

// Whether a and b name the same path once cleaned of ".", "..", doubled and trailing
// separators, by the system's rule for letter case (Windows: any case; Linux: exact, since
// "/opt/MirtalVPN" and "/opt/mirtalvpn" are different folders there). The file system is
// not consulted.
bool samePath(const std::filesystem::path& a, const std::filesystem::path& b);

// The full path of the client the setup program installed, or empty when there is no
// record or its "InstallLocation" is missing or not absolute.
std::filesystem::path installedUIPath(ValueStore& values);
std::filesystem::path installedUIPath();

// Whether updates must come through the setup program: it put the client somewhere other
// than the service's standard place, so two copies exist, and this executable is one of
// them. A copy run from anywhere else updates itself.
bool setupUpdateRequired(const std::filesystem::path& executable, ValueStore& values);
bool setupUpdateRequired(const std::filesystem::path& executable);

// Keeps the record's "DisplayVersion" at this build's version when the record belongs to
// this executable's folder, so the list of installed programs shows what actually runs
// after a self-update. Only the administrator can write it; everyone else leaves it alone.
// Errors are ignored.
void syncInstalledVersion(const std::filesystem::path& executable, ValueStore& values);
void syncInstalledVersion(const std::filesystem::path& executable);

// Deletes "<executable>.old", the build that the previous self-update replaced: still in use
// then, free now. Errors are ignored.
void removeReplacedExecutable(const std::filesystem::path& executable);

// Where a replaced executable waits for the next start to delete it: beside the new one, its
// name followed by ".old".
std::filesystem::path replacedExecutablePath(const std::filesystem::path& executable);

// Where earlier versions installed the client per user: "Programs/MirtalVPN" in the user's
// local cache folder (the temporary folder when that is unknown).
std::filesystem::path legacyInstallDir();

}  // namespace mirtal
