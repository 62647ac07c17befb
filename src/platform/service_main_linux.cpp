#include <atomic>
#include <csignal>
#include <unistd.h>

#include "platform/service_main.h"

namespace mirtal {

namespace {

// The restart request travels as a signal to the process, so that one sigwait hears both it
// and the manager's stop.
constexpr int kRestartSignal = SIGUSR1;

class SignalControl : public ServiceControl {
 public:
  explicit SignalControl(const sigset_t& awaited) : awaited_(awaited) {}
  // systemd counts a simple service as running once it has started.
  void reportRunning() override {}
  ServiceWake waitForRequest() override {
    int signal = 0;
    while (sigwait(&awaited_, &signal) != 0) {
    }
    return signal == kRestartSignal ? ServiceWake::restart : ServiceWake::stop;
  }
  void requestRestart() override {
    if (!restartPending_.exchange(true)) ::kill(::getpid(), kRestartSignal);
  }

 private:
  sigset_t awaited_;
  std::atomic<bool> restartPending_ = false;
};

}  // namespace

int runAsService(const std::string&, const std::function<int(ServiceControl&)>& body) {
  // Blocked before the body starts any thread, so every thread inherits the mask and the stop
  // request waits for sigwait instead of ending the process mid-operation.
  sigset_t awaited;
  sigemptyset(&awaited);
  sigaddset(&awaited, SIGTERM);
  sigaddset(&awaited, SIGINT);
  sigaddset(&awaited, kRestartSignal);
  pthread_sigmask(SIG_BLOCK, &awaited, nullptr);
  SignalControl control(awaited);
  return body(control);
}

}  // namespace mirtal
