#include "sysproxy/sysproxy.h"

namespace mirtal {

// Linux programs have no common proxy setting to refresh: the values store is the whole
// setting, and whoever reads it reads the new values.
void notifyProxyChanged() {}

}  // namespace mirtal
