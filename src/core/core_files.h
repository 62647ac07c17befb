#pragma once

#include <span>
#include <string_view>

#include "util/embedded.h"

namespace mirtal {

// The names of the core's three program files in the core folder.
struct CoreFileNames {
  std::string_view executable;  // the core itself
  std::string_view tunLibrary;  // the TUN driver library the core loads in TUN mode
  std::string_view geosite;     // the domain-list database of the routing rules
};

// The names this platform uses ("xray.exe", "wintun.dll", ... on Windows; "xray", ... on Linux).
const CoreFileNames& coreFileNames();

// The core's program files as the build embedded them, by the names above.
std::span<const EmbeddedFile> coreFiles();

}  // namespace mirtal
