#include <csignal>

#include "platform/service_main.h"

namespace mirtal {

namespace {

class SignalControl : public ServiceControl {
 public:
  explicit SignalControl(const sigset_t& stopSignals) : stopSignals_(stopSignals) {}
  // systemd counts a simple service as running once it has started.
  void reportRunning() override {}
  void waitForStop() override {
    int signal = 0;
    while (sigwait(&stopSignals_, &signal) != 0) {
    }
  }

 private:
  sigset_t stopSignals_;
};

}  // namespace

int runAsService(const std::string&, const std::function<int(ServiceControl&)>& body) {
  // Blocked before the body starts any thread, so every thread inherits the mask and the stop
  // request waits for sigwait instead of ending the process mid-operation.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  SignalControl control(stopSignals);
  return body(control);
}

}  // namespace mirtal
