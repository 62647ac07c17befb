#include "app/app.h"

namespace mirtal {

// At start-up: an elevated client installs or repairs the service silently, and a core that
// the service still runs for an earlier client run is stopped. No connection starts meanwhile.
void App::prepareService() {
  connection.whileNoAttempt([this] {
    if (!deps.service->ensure(false, life)) return;
    if (GetState().Phase != "idle") return;
    (void)svcCall(svcLimit::stop, svcCommand("stop"), deps.service->call);
  });
}

}  // namespace mirtal
