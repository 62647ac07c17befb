#include "util/version.h"

namespace mirtal {

const char* versionName() { return MIRTAL_VERSION_NAME; }
int versionCode() { return MIRTAL_VERSION_CODE; }

}  // namespace mirtal
