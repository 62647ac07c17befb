#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/instance.h"
#include "platform/instance_message.h"
#include "platform/unique_handle_windows.h"
#include "platform/wide_windows.h"
#include "platform/win32_windows.h"

namespace mirtal {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr DWORD kPipeBuffer = 4096;

Error instanceError(const std::string& what, DWORD code = GetLastError()) {
  return windowsError("instance: " + what, code);
}

DWORD millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
}

// The TOKEN_USER of a process: whose it is.
std::optional<std::string> tokenUser(HANDLE process) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return std::nullopt;
  UniqueHandle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return std::nullopt;
  return buffer;
}

PSID sidOf(std::string& user) { return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid; }

// Whether the process at the other end of the pipe runs as this process's user: the pipe's
// access list says so already, and this holds where access lists are not enforced.
bool peerIsThisUser(ULONG pid) {
  UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return false;
  auto peer = tokenUser(process.get());
  auto self = tokenUser(GetCurrentProcess());
  return peer && self && EqualSid(sidOf(*peer), sidOf(*self));
}

// The mutex is per user and, through the Local\ namespace, per session; the pipe's namespace
// is the machine's, so its name holds the session too.
struct InstanceNames {
  std::wstring sid;
  std::wstring mutex;
  std::wstring pipe;
};

Result<InstanceNames> instanceNames(const std::string& id) {
  auto wideId = wideFromUtf8(id);
  if (!wideId || wideId->empty() || wideId->find(L'\\') != std::wstring::npos)
    return fail("instance: not a usable identifier: " + id);
  auto user = tokenUser(GetCurrentProcess());
  if (!user) return fail(instanceError("the user of this process"));
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sidOf(*user), &text)) return fail(instanceError("the user's SID"));
  const std::wstring sid = text;
  LocalFree(text);
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return fail(instanceError("the session"));
  const std::wstring name = *wideId + L"-" + sid;
  return InstanceNames{sid, L"Local\\" + name, L"\\\\.\\pipe\\" + name + L"-" + std::to_wstring(session)};
}

// Synchronous-looking reads and writes on an overlapped pipe handle, each within a deadline,
// and given up early when `stop` (if any) is signalled.
class PipeTalk {
 public:
  PipeTalk(HANDLE pipe, HANDLE stop) : pipe_(pipe), stop_(stop), event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  bool ready() const { return static_cast<bool>(event_); }

  bool writeAll(std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
      OVERLAPPED io = overlapped();
      const BOOL started = WriteFile(pipe_, data.data(), static_cast<DWORD>(data.size()), nullptr, &io);
      const auto done = finish(started, io, deadline);
      if (!done || *done == 0) return false;
      data.remove_prefix(*done);
    }
    return true;
  }

  // One whole message; nothing when it is longer than the limit, breaks off or is late.
  std::optional<std::string> readMessage(Clock::time_point deadline) {
    std::string text;
    char buffer[kPipeBuffer];
    for (;;) {
      OVERLAPPED io = overlapped();
      const BOOL started = ReadFile(pipe_, buffer, sizeof buffer, nullptr, &io);
      DWORD error = ERROR_SUCCESS;
      const auto done = finish(started, io, deadline, &error);
      if (!done) return std::nullopt;
      text.append(buffer, *done);
      if (text.size() > kMaxInstanceMessage) return std::nullopt;
      if (error != ERROR_MORE_DATA) return text;
    }
  }

  // Waits for the peer to close its end, which it does once it has read all it wanted.
  void awaitHangUp(Clock::time_point deadline) {
    char byte;
    OVERLAPPED io = overlapped();
    const BOOL started = ReadFile(pipe_, &byte, 1, nullptr, &io);
    finish(started, io, deadline);
  }

 private:
  OVERLAPPED overlapped() {
    OVERLAPPED io{};
    io.hEvent = event_.get();
    return io;
  }

  // The bytes moved by the operation just started; nothing when it failed, ran out of time
  // or was stopped (it is then cancelled). A read of a message larger than the buffer ends
  // with ERROR_MORE_DATA in `error` and its first part moved.
  std::optional<DWORD> finish(BOOL started, OVERLAPPED& io, Clock::time_point deadline, DWORD* error = nullptr) {
    if (!started && GetLastError() != ERROR_IO_PENDING && GetLastError() != ERROR_MORE_DATA) return std::nullopt;
    const HANDLE waits[2] = {event_.get(), stop_};
    const DWORD woke = WaitForMultipleObjects(stop_ ? 2 : 1, waits, FALSE, millisecondsUntil(deadline));
    DWORD moved = 0;
    if (woke != WAIT_OBJECT_0) {
      CancelIoEx(pipe_, &io);
      GetOverlappedResult(pipe_, &io, &moved, TRUE);
      return std::nullopt;
    }
    if (GetOverlappedResult(pipe_, &io, &moved, FALSE)) return moved;
    if (GetLastError() != ERROR_MORE_DATA || !error) return std::nullopt;
    *error = ERROR_MORE_DATA;
    return moved;
  }

  HANDLE pipe_;
  HANDLE stop_;
  UniqueHandle event_;
};

// The instance: its thread owns the mutex (a mutex belongs to the thread that took it, and
// falls free when that thread ends) and answers later launches on the pipe.
class WindowsInstanceLock final : public InstanceLock {
 public:
  // The lock when this process takes the mutex; null when another process holds it.
  static Result<std::unique_ptr<WindowsInstanceLock>> tryClaim(const InstanceNames& names,
                                                               const LaunchHandler& onLaunch) {
    std::unique_ptr<WindowsInstanceLock> lock(new WindowsInstanceLock(names, onLaunch));
    if (!lock->stop_) return fail(instanceError("CreateEvent"));
    std::promise<Result<bool>> claimed;
    auto outcome = claimed.get_future();
    lock->thread_ = std::jthread([&lock = *lock, claimed = std::move(claimed)]() mutable { lock.run(claimed); });
    auto owned = outcome.get();
    if (!owned) return fail(owned.error());
    if (!*owned) return std::unique_ptr<WindowsInstanceLock>();
    return lock;
  }

  ~WindowsInstanceLock() override {
    SetEvent(stop_.get());
    if (thread_.joinable()) thread_.join();
  }

 private:
  WindowsInstanceLock(InstanceNames names, LaunchHandler onLaunch)
      : names_(std::move(names)),
        onLaunch_(std::move(onLaunch)),
        stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  void run(std::promise<Result<bool>>& claimed) {
    UniqueHandle mutex(CreateMutexW(nullptr, FALSE, names_.mutex.c_str()));
    if (!mutex) return claimed.set_value(fail(instanceError("CreateMutex")));
    // Abandoned: an instance ended without letting go, which makes this one the instance.
    const DWORD taken = WaitForSingleObject(mutex.get(), 0);
    if (taken != WAIT_OBJECT_0 && taken != WAIT_ABANDONED) return claimed.set_value(false);
    auto pipe = createPipe();
    if (!pipe) {
      ReleaseMutex(mutex.get());
      return claimed.set_value(fail(pipe.error()));
    }
    claimed.set_value(true);
    serve(pipe->get());
    // A pipe that failed still leaves this the instance: later launches fail to hand over,
    // but none of them runs beside it.
    WaitForSingleObject(stop_.get(), INFINITE);
    // The pipe goes before the mutex: once the mutex is free, a new instance makes its own.
    pipe->reset();
    ReleaseMutex(mutex.get());
  }

  // Only this user may open it, only from this machine, and only this instance may serve
  // the name: a pipe of that name already there belongs to someone else.
  Result<UniqueHandle> createPipe() {
    const std::wstring sddl = L"D:P(A;;GA;;;" + names_.sid + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
      return fail(instanceError("the pipe's access list"));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    UniqueHandle pipe(CreateNamedPipeW(names_.pipe.c_str(),
                                       PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                       PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                       1, kPipeBuffer, kPipeBuffer, 0, &attributes));
    const DWORD error = GetLastError();
    LocalFree(descriptor);
    if (pipe.get() == INVALID_HANDLE_VALUE) {
      pipe.release();
      return fail(instanceError("the pipe of later launches is held by another program", error));
    }
    return pipe;
  }

  void serve(HANDLE pipe) {
    PipeTalk talk(pipe, stop_.get());
    if (!talk.ready()) return;
    UniqueHandle connected(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!connected) return;
    for (;;) {
      OVERLAPPED io{};
      io.hEvent = connected.get();
      const DWORD error = ConnectNamedPipe(pipe, &io) ? ERROR_PIPE_CONNECTED : GetLastError();
      if (error == ERROR_IO_PENDING) {
        const HANDLE waits[2] = {connected.get(), stop_.get()};
        DWORD ignored = 0;
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
          CancelIoEx(pipe, &io);
          GetOverlappedResult(pipe, &io, &ignored, TRUE);
          return;
        }
        if (GetOverlappedResult(pipe, &io, &ignored, FALSE)) answer(pipe, talk);
      } else if (error == ERROR_PIPE_CONNECTED) {
        answer(pipe, talk);
      } else if (error != ERROR_NO_DATA) {
        return;
      }
      DisconnectNamedPipe(pipe);
    }
  }

  void answer(HANDLE pipe, PipeTalk& talk) {
    const auto deadline = Clock::now() + kInstanceLaunchWait;
    const auto message = talk.readMessage(deadline);
    ULONG client = 0;
    if (!message || !GetNamedPipeClientProcessId(pipe, &client) || !peerIsThisUser(client)) return;
    auto launch = decodeLaunch(message->substr(0, message->find('\n')));
    if (!launch) return;
    const std::string told = onLaunch_(std::move(*launch));
    const auto answerDeadline = Clock::now() + kInstanceLaunchWait;
    // Disconnecting drops what the launch has not read yet: wait until it hangs up.
    if (talk.writeAll(encodeAnswer(told), answerDeadline)) talk.awaitHangUp(answerDeadline);
  }

  InstanceNames names_;
  LaunchHandler onLaunch_;
  UniqueHandle stop_;
  std::jthread thread_;
};

// What the running instance answered; nothing while its pipe is not there (it is starting,
// or ending).
Result<std::optional<std::string>> handOver(const InstanceNames& names, const Launch& launch,
                                            Clock::time_point deadline) {
  UniqueHandle pipe;
  for (;;) {
    pipe.reset(CreateFileW(names.pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe.get() != INVALID_HANDLE_VALUE) break;
    pipe.release();
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return std::optional<std::string>();
    if (error != ERROR_PIPE_BUSY || Clock::now() >= deadline)
      return fail(instanceError("the running instance does not answer", error));
    WaitNamedPipeW(names.pipe.c_str(), std::max<DWORD>(millisecondsUntil(deadline), 1));
  }
  DWORD mode = PIPE_READMODE_MESSAGE;
  ULONG server = 0;
  if (!SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr))
    return fail(instanceError("the running instance's pipe"));
  if (!GetNamedPipeServerProcessId(pipe.get(), &server) || !peerIsThisUser(server))
    return fail("instance: the pipe of later launches is served by another user");
  // The launch the user just made may bring a window forward; the instance may do it for it.
  AllowSetForegroundWindow(ASFW_ANY);
  PipeTalk talk(pipe.get(), nullptr);
  const auto answerDeadline = Clock::now() + kInstanceAnswerWait;
  std::optional<std::string> text;
  if (talk.ready() && talk.writeAll(encodeLaunch(launch), answerDeadline)) text = talk.readMessage(answerDeadline);
  if (auto told = text ? decodeAnswer(*text) : std::nullopt) return told;
  return fail("instance: the running instance did not take the launch");
}

}  // namespace

Result<InstanceClaim> claimInstance(const std::string& id, const Launch& launch, LaunchHandler onLaunch) {
  auto names = instanceNames(id);
  if (!names) return fail(names.error());
  const auto deadline = Clock::now() + kInstanceAnswerWait;
  for (;;) {
    auto lock = WindowsInstanceLock::tryClaim(*names, onLaunch);
    if (!lock) return fail(lock.error());
    if (*lock) return InstanceClaim{std::move(*lock), {}};
    auto handed = handOver(*names, launch, deadline);
    if (!handed) return fail(handed.error());
    if (*handed) return InstanceClaim{nullptr, std::move(**handed)};
    // The instance is between taking the mutex and making its pipe, or between letting go
    // of both: it answers soon, or this launch takes its place.
    if (Clock::now() >= deadline) return fail("instance: the running instance does not answer");
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace mirtal
