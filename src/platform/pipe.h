#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "util/error.h"

namespace mirtal {

// The local control endpoint between the desktop client and the privileged service
// (Windows: a named pipe; Linux: a Unix stream socket).
//
// Its name: the environment variable MIRTAL_PIPE when set, else the system's own
// (\\.\pipe\MirtalVPN; /run/mirtalvpn.sock). Read once per process.
const std::string& controlPipeName();

// One open connection, either end. Blocking calls honour the deadline set on it.
class PipeConnection {
 public:
  using Clock = std::chrono::steady_clock;

  PipeConnection() = default;
  explicit PipeConnection(std::intptr_t handle) : handle_(handle) {}
  PipeConnection(PipeConnection&& other) noexcept;
  PipeConnection& operator=(PipeConnection&& other) noexcept;
  PipeConnection(const PipeConnection&) = delete;
  PipeConnection& operator=(const PipeConnection&) = delete;
  ~PipeConnection();

  bool isOpen() const;
  // The platform's own record of the open end (Linux: the socket's descriptor; Windows: the
  // pipe handle with its interrupt event, behind a pointer).
  std::intptr_t nativeHandle() const { return handle_; }
  // One deadline for every later read and write; without one they wait for ever.
  void setDeadline(Clock::time_point deadline) { deadline_ = deadline; }

  // Writes all bytes; the error "timeout" when the deadline passes first.
  Status writeAll(std::string_view bytes);
  // Reads what is there, at most size bytes; 0 at the end of the stream; the error
  // "timeout" when the deadline passes first.
  Result<std::size_t> readSome(char* buffer, std::size_t size);
  // The account on the other end, as a name the service can count connections by
  // (Linux: the decimal uid from the socket's peer credentials; Windows: the SID of the
  // client process's user).
  Result<std::string> peer() const;
  // Ends a read or write under way on another thread, and every later one, with an error.
  // Safe from any thread until close().
  void interrupt();
  void close();

 private:
  std::intptr_t handle_ = -1;
  Clock::time_point deadline_ = Clock::time_point::max();
};

// This process's own account, named as PipeConnection::peer() names the one on the other end.
std::string processAccount();

// Opens a connection to the named endpoint, waiting at most connectTimeout for a busy
// endpoint to take it. Fails at once when there is no endpoint of that name.
Result<PipeConnection> pipeConnect(const std::string& name, std::chrono::milliseconds connectTimeout);

// The service's side: the endpoint, open to every local user for reading and writing,
// and owned by the administrator.
class PipeListener {
 public:
  static Result<PipeListener> create(const std::string& name);

  PipeListener() = default;
  PipeListener(PipeListener&& other) noexcept;
  PipeListener& operator=(PipeListener&& other) noexcept;
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;
  ~PipeListener();

  // Waits for the next client; fails once the listener is closed. A shortage the system
  // recovers from (no descriptor, buffer or memory left, a client gone before it was taken)
  // is waited out in pauses of kAcceptRetryPause, so that a flood of connections delays the
  // endpoint but never ends it.
  Result<PipeConnection> accept();
  // Ends a waiting accept, its pause, and every later one; safe from any thread.
  void close();

  static constexpr std::chrono::milliseconds kAcceptRetryPause{100};

 private:
  explicit PipeListener(std::intptr_t handle, std::string name) : handle_(handle), name_(std::move(name)) {}
  void release();

  std::intptr_t handle_ = -1;
  std::string name_;
  std::stop_source closing_;  // asked to stop by close()
};

}  // namespace mirtal
