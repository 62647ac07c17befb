#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/folders.h"
#include "platform/instance.h"
#include "platform/instance_message.h"
#include "platform/unique_fd_linux.h"

namespace mirtal {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string systemError(const std::string& what) { return "instance: " + what + ": " + std::strerror(errno); }

Result<sockaddr_un> socketAddress(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path)) return fail("instance: socket path too long: " + text);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

void setTimeouts(int fd, std::chrono::seconds limit) {
  const timeval tv{.tv_sec = static_cast<time_t>(limit.count()), .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

enum class ReadUntil { lineEnd, hangUp };

// What the peer sends: its first line without the line break, or everything until it hangs up.
// Nothing when it sends too much, or hangs up before the line's end.
std::optional<std::string> receive(int fd, ReadUntil until) {
  std::string text;
  char buffer[4096];
  while (text.size() <= kMaxInstanceMessage) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return until == ReadUntil::hangUp ? std::optional(text) : std::nullopt;
    text.append(buffer, static_cast<std::size_t>(n));
    if (until == ReadUntil::lineEnd)
      if (const auto end = text.find('\n'); end != std::string::npos) return text.substr(0, end);
  }
  return std::nullopt;
}

bool sameUser(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == getuid();
}

class LinuxInstanceLock final : public InstanceLock {
 public:
  LinuxInstanceLock(UniqueFd lock, UniqueFd listener, UniqueFd wake, fs::path socketPath,
                    LaunchHandler onLaunch)
      : lock_(std::move(lock)),
        listener_(std::move(listener)),
        wake_(std::move(wake)),
        socketPath_(std::move(socketPath)),
        onLaunch_(std::move(onLaunch)) {
    thread_ = std::jthread([this] { serve(); });
  }

  ~LinuxInstanceLock() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
    thread_.join();
    // The socket goes before the lock: once the lock is free, a new instance binds its own.
    ::unlink(socketPath_.c_str());
  }

 private:
  void serve() {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (client) answer(client.get());
    }
  }

  void answer(int fd) {
    setTimeouts(fd, kInstanceLaunchWait);
    if (!sameUser(fd)) return;
    const auto line = receive(fd, ReadUntil::lineEnd);
    if (!line) return;
    auto launch = decodeLaunch(*line);
    if (!launch) return;
    sendAll(fd, encodeAnswer(onLaunch_(std::move(*launch))));
  }

  UniqueFd lock_;
  UniqueFd listener_;
  UniqueFd wake_;
  fs::path socketPath_;
  LaunchHandler onLaunch_;
  std::jthread thread_;
};

Result<InstanceClaim> becomeInstance(UniqueFd lock, const fs::path& socketPath, LaunchHandler onLaunch) {
  auto address = socketAddress(socketPath);
  if (!address) return fail(address.error());
  // A socket file left by an instance that died is stale: the lock it held is free again.
  ::unlink(socketPath.c_str());
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return fail(systemError("socket"));
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
    return fail(systemError("bind " + socketPath.string()));
  ::chmod(socketPath.c_str(), 0600);
  if (::listen(listener.get(), 8) != 0) return fail(systemError("listen"));
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake) return fail(systemError("eventfd"));
  return InstanceClaim{std::make_unique<LinuxInstanceLock>(std::move(lock), std::move(listener),
                                                           std::move(wake), socketPath, std::move(onLaunch)),
                       {}};
}

// What the running instance answered, once it took the launch.
Result<std::string> handOver(const fs::path& socketPath, const Launch& launch) {
  auto address = socketAddress(socketPath);
  if (!address) return fail(address.error());
  const auto deadline = std::chrono::steady_clock::now() + kInstanceAnswerWait;
  for (;;) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail(systemError("socket"));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
      setTimeouts(fd.get(), kInstanceAnswerWait);
      const auto text = sendAll(fd.get(), encodeLaunch(launch)) ? receive(fd.get(), ReadUntil::hangUp) : std::nullopt;
      if (auto told = text ? decodeAnswer(*text) : std::nullopt) return *told;
      return fail("instance: the running instance did not take the launch");
    }
    if ((errno != ENOENT && errno != ECONNREFUSED) || std::chrono::steady_clock::now() >= deadline)
      return fail(systemError("the running instance does not answer"));
    std::this_thread::sleep_for(50ms);
  }
}

// Our own folder: a link or a folder that another user can reach could hand the lock to them.
Status checkPrivate(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return fail(systemError(folder.string()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0)
    return fail("instance: " + folder.string() + " is not a private folder of this user");
  return {};
}

Result<fs::path> lockFolder(const std::string& id) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && fs::path(runtime).is_absolute()) {
    std::error_code ec;
    if (fs::is_directory(runtime, ec)) return fs::path(runtime);
  }
  fs::path folder = tempDir() / (id + "-" + std::to_string(getuid()));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(systemError("mkdir " + folder.string()));
  if (auto ok = checkPrivate(folder); !ok) return fail(ok.error());
  return folder;
}

// The lock file and the socket are kept in the given private folder of the user.
Result<InstanceClaim> claimInstanceIn(const fs::path& folder, const std::string& id, const Launch& launch,
                                      LaunchHandler onLaunch) {
  const fs::path lockPath = folder / (id + ".lock");
  const fs::path socketPath = folder / (id + ".sock");
  UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return fail(systemError("open " + lockPath.string()));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0)
    return becomeInstance(std::move(lock), socketPath, std::move(onLaunch));
  if (errno != EWOULDBLOCK) return fail(systemError("lock " + lockPath.string()));
  auto handed = handOver(socketPath, launch);
  if (!handed) return fail(handed.error());
  return InstanceClaim{nullptr, std::move(*handed)};
}

}  // namespace

Result<InstanceClaim> claimInstance(const std::string& id, const Launch& launch, LaunchHandler onLaunch) {
  auto folder = lockFolder(id);
  if (!folder) return fail(folder.error());
  return claimInstanceIn(*folder, id, launch, std::move(onLaunch));
}

}  // namespace mirtal
