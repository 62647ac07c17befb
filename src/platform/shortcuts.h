#pragma once

#include <string_view>

namespace mirtal {

// Deletes the shortcuts called name from the user's desktop and program menu, wherever
// present; missing ones and every error are ignored. Windows: "<name>.lnk" in the user's
// Desktop and Programs known folders; Linux: the desktop entries "<name>.desktop" on the
// desktop and in $XDG_DATA_HOME/applications.
void removeShortcuts(std::string_view name);

}  // namespace mirtal
