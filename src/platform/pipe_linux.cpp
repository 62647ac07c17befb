#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/pipe.h"
#include "platform/unique_fd_linux.h"
#include "util/tasks.h"

namespace mirtal {

namespace {

constexpr const char* kDefaultSocket = "/run/mirtalvpn.sock";
constexpr int kBacklog = 64;

Error systemError(const char* what, int err) { return Error(std::string(what) + ": " + std::strerror(err)); }

Result<sockaddr_un> socketAddress(const std::string& name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (name.empty() || name.size() >= sizeof(address.sun_path) || name.find('\0') != std::string::npos)
    return fail("pipe_name: unusable socket path");
  std::memcpy(address.sun_path, name.data(), name.size());
  return address;
}

int openSocket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

// Milliseconds for poll() until the deadline: -1 without one, 0 once it has passed.
int pollTimeout(PipeConnection::Clock::time_point deadline) {
  if (deadline == PipeConnection::Clock::time_point::max()) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - PipeConnection::Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<long long>(left.count(), 1'000'000));
}

// Waits until fd is ready for events; false when the deadline passed first.
Result<bool> waitReady(int fd, short events, PipeConnection::Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, pollTimeout(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return fail(systemError("poll", errno));
  }
}

// A listening socket of the administrator must sit in a folder only the administrator can
// change; otherwise another user could swap the socket for one of their own, and clients
// would hand their configuration to it.
Status checkFolder(const std::filesystem::path& folder) {
  if (::geteuid() != 0) return {};
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return fail(systemError("pipe_folder", errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fail("pipe_folder: " + folder.string() + " is not a folder that only root can write");
  return {};
}

// Failures of accept() or poll() that end when other connections or processes let go of what
// they hold. EPROTO and EPERM (a protocol error or a security module's refusal) concern one
// client only.
bool isTransientShortage(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case EPERM:
      return true;
    default:
      return false;
  }
}

}  // namespace

const std::string& controlPipeName() {
  static const std::string name = [] {
    const char* value = std::getenv("MIRTAL_PIPE");
    return std::string(value && *value ? value : kDefaultSocket);
  }();
  return name;
}

bool PipeConnection::isOpen() const { return handle_ >= 0; }

Status PipeConnection::writeAll(std::string_view bytes) {
  int fd = static_cast<int>(handle_);
  if (fd < 0) return fail("closed");
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto ready = waitReady(fd, POLLOUT, deadline_);
      if (!ready) return fail(ready.error());
      if (!*ready) return fail("timeout");
      continue;
    }
    return fail(systemError("write", errno));
  }
  return {};
}

Result<std::size_t> PipeConnection::readSome(char* buffer, std::size_t size) {
  int fd = static_cast<int>(handle_);
  if (fd < 0) return fail("closed");
  for (;;) {
    ssize_t n = ::recv(fd, buffer, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(systemError("read", errno));
    auto ready = waitReady(fd, POLLIN, deadline_);
    if (!ready) return fail(ready.error());
    if (!*ready) return fail("timeout");
  }
}

Result<std::string> PipeConnection::peer() const {
  if (handle_ < 0) return fail("closed");
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(static_cast<int>(handle_), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
    return fail(systemError("peer", errno));
  return std::to_string(credentials.uid);
}

void PipeConnection::interrupt() {
  if (handle_ >= 0) ::shutdown(static_cast<int>(handle_), SHUT_RDWR);
}

void PipeConnection::close() { closeHandle(handle_); }

std::string processAccount() { return std::to_string(::geteuid()); }

Result<PipeConnection> pipeConnect(const std::string& name, std::chrono::milliseconds connectTimeout) {
  auto address = socketAddress(name);
  if (!address) return fail(address.error());
  auto deadline = PipeConnection::Clock::now() + connectTimeout;
  for (;;) {
    PipeConnection connection(openSocket());
    if (!connection.isOpen()) return fail(systemError("socket", errno));
    int fd = static_cast<int>(connection.nativeHandle());
    int rc;
    do {
      rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address));
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return connection;
    // A Unix socket connects or refuses at once; only a full backlog (a busy service)
    // is worth waiting for.
    if (errno != EAGAIN) return fail(systemError("connect", errno));
    if (PipeConnection::Clock::now() >= deadline) return fail("connect: busy");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Result<PipeListener> PipeListener::create(const std::string& name) {
  auto address = socketAddress(name);
  if (!address) return fail(address.error());
  std::filesystem::path path(name);
  if (auto folder = checkFolder(path.parent_path().empty() ? "." : path.parent_path()); !folder)
    return fail(folder.error());

  // A socket left behind by an earlier run is replaced; any other file is not ours to remove.
  struct stat st {};
  if (::lstat(name.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail("pipe_exists: " + name + " is not a socket");
    if (::unlink(name.c_str()) != 0) return fail(systemError("unlink", errno));
  }

  PipeListener listener(openSocket(), name);
  int fd = static_cast<int>(listener.handle_);
  if (fd < 0) return fail(systemError("socket", errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0)
    return fail(systemError("bind", errno));
  // Every local user may call; what they may ask for is limited by the protocol itself.
  if (::chmod(name.c_str(), 0666) != 0) return fail(systemError("chmod", errno));
  if (::listen(fd, kBacklog) != 0) return fail(systemError("listen", errno));
  return listener;
}

void PipeListener::release() {
  if (handle_ < 0) return;
  closeHandle(handle_);
  ::unlink(name_.c_str());
}

Result<PipeConnection> PipeListener::accept() {
  int fd = static_cast<int>(handle_);
  while (fd >= 0 && !closing_.stop_requested()) {
    int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client >= 0) return PipeConnection(client);
    int err = errno;
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
      err = errno;
    }
    if (!isTransientShortage(err)) return fail(systemError("accept", err));
    // The client stays in the backlog; it is taken once the shortage is over.
    if (!sleepUnlessStopped(closing_.get_token(), kAcceptRetryPause)) break;
  }
  return fail("closed");
}

void PipeListener::close() {
  closing_.request_stop();
  // Wakes a poll() waiting in accept(); the descriptor itself stays valid until release().
  if (handle_ >= 0) ::shutdown(static_cast<int>(handle_), SHUT_RDWR);
}

}  // namespace mirtal
