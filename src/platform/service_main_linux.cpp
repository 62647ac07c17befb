#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "platform/service_main.h"
#include "platform/unique_fd_linux.h"

namespace mirtal {

namespace {

constexpr char kStopByte = 's';
constexpr char kRestartByte = 'r';

// The write end of the wake pipe, for the signal handler.
std::atomic<int> wakeWriteFd = -1;

// Libraries start threads of their own before main (WebKit's allocator does), and those do not
// block our signals: whichever thread the stop request lands on, it only writes to the pipe.
extern "C" void onStopSignal(int) {
  int saved = errno;
  char byte = kStopByte;
  (void)!::write(wakeWriteFd.load(std::memory_order_relaxed), &byte, 1);
  errno = saved;
}

// Stop and restart requests as bytes in a pipe that the main thread waits on.
class PipeControl : public ServiceControl {
 public:
  // waitMask: the signal mask while waiting, with the stop signals open.
  PipeControl(int readFd, int writeFd, const sigset_t& waitMask)
      : readFd_(readFd), writeFd_(writeFd), waitMask_(waitMask) {}
  // systemd counts a simple service as running once it has started.
  void reportRunning() override {}
  ServiceWake waitForRequest() override {
    for (;;) {
      pollfd p{readFd_, POLLIN, 0};
      if (::ppoll(&p, 1, nullptr, &waitMask_) <= 0) continue;  // EINTR: the handler ran here
      char byte = 0;
      if (::read(readFd_, &byte, 1) == 1)
        return byte == kRestartByte ? ServiceWake::restart : ServiceWake::stop;
    }
  }
  void requestRestart() override {
    if (restartPending_.exchange(true)) return;
    char byte = kRestartByte;
    (void)!::write(writeFd_, &byte, 1);
  }

 private:
  int readFd_, writeFd_;
  sigset_t waitMask_;
  std::atomic<bool> restartPending_ = false;
};

}  // namespace

int runAsService(const std::string&, const std::function<int(ServiceControl&)>& body) {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::fprintf(stderr, "mirtalvpn --service: cannot create the pipe for stop requests: %s\n", std::strerror(errno));
    return 1;
  }
  // Closed on return, once the handler no longer writes to it.
  UniqueFd wakeRead(wake[0]);
  UniqueFd wakeWrite(wake[1]);
  wakeWriteFd = wake[1];

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  action.sa_flags = SA_RESTART;
  sigfillset(&action.sa_mask);
  struct sigaction previousTerm {};
  struct sigaction previousInt {};
  ::sigaction(SIGTERM, &action, &previousTerm);
  ::sigaction(SIGINT, &action, &previousInt);
  // Every thread the body starts inherits the mask, so its system calls are never cut short
  // by the stop request.
  sigset_t previousMask;
  pthread_sigmask(SIG_BLOCK, &stopSignals, &previousMask);

  // Our own threads block the stop signals; the main thread takes them while it waits, so a
  // request that came while no other thread would take it is heard then.
  sigset_t waitMask = previousMask;
  sigdelset(&waitMask, SIGTERM);
  sigdelset(&waitMask, SIGINT);
  int code;
  {
    PipeControl control(wake[0], wake[1], waitMask);
    code = body(control);
  }

  pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  ::sigaction(SIGTERM, &previousTerm, nullptr);
  ::sigaction(SIGINT, &previousInt, nullptr);
  wakeWriteFd = -1;
  return code;
}

}  // namespace mirtal
