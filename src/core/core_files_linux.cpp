#include "core/core_files.h"

namespace mirtal {

// The Linux core is our launcher of Debian's v2ray, which needs no TUN library: that slot
// holds a placeholder so that the folder has the same three files on every platform.
const CoreFileNames& coreFileNames() {
  static const CoreFileNames names{"xray", "wintun", "geosite.dat"};
  return names;
}

}  // namespace mirtal
