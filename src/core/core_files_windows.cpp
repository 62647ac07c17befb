#include "core/core_files.h"

namespace mirtal {

const CoreFileNames& coreFileNames() {
  static const CoreFileNames names{"xray.exe", "wintun.dll", "geosite.dat"};
  return names;
}

}  // namespace mirtal
