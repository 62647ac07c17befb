#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <climits>
#include <cwctype>
#include <expected>
#include <utility>

#include "platform/pipe.h"
#include "platform/win32_windows.h"
#include "util/tasks.h"

namespace mirtal {

namespace {

constexpr const char* kDefaultPipe = R"(\\.\pipe\MirtalVPN)";
constexpr std::wstring_view kPipePrefix = LR"(\\.\pipe\)";

// Full control for the system and the administrators; every interactively logged-on user may
// read and write, but not FILE_CREATE_PIPE_INSTANCE (the same bit as FILE_APPEND_DATA, and so
// part of GENERIC_WRITE): with it any user could put a server end of their own under the
// service's name and take other users' requests.
constexpr const wchar_t* kPipeSecurity = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x0012008b;;;IU)";
// What a client asks for: exactly the rights the descriptor grants it.
constexpr DWORD kClientAccess = FILE_GENERIC_READ | FILE_WRITE_DATA;

// One open end of a pipe, behind PipeConnection's handle.
struct PipeEnd {
  UniqueHandle pipe;
  UniqueHandle interrupted;  // manual-reset event: set by interrupt(), ends every transfer
  bool server;
};

// The listener's own state, behind PipeListener's handle. closed stays valid until release(),
// so that close() may signal it while accept() waits on it.
struct ListenerState {
  std::wstring name;
  LocalMemory<void> security;
  UniqueHandle next;    // the instance that waits for the next client
  UniqueHandle closed;  // manual-reset event: set by close()
};

PipeEnd& endOf(std::intptr_t handle) { return *reinterpret_cast<PipeEnd*>(handle); }
ListenerState& listenerOf(std::intptr_t handle) { return *reinterpret_cast<ListenerState*>(handle); }

UniqueHandle manualResetEvent() { return UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr)); }

Result<std::wstring> pipeName(const std::string& name) {
  auto converted = wideFromUtf8(name);
  if (!converted) return fail("pipe_name: " + converted.error().text());
  const std::wstring& wide = *converted;
  bool prefixed = wide.size() > kPipePrefix.size() &&
                  std::equal(kPipePrefix.begin(), kPipePrefix.end(), wide.begin(),
                             [](wchar_t a, wchar_t b) { return std::towlower(a) == std::towlower(b); });
  // Anything else would be opened as a file or a device.
  if (!prefixed || wide.find(L'\0') != std::wstring::npos) return fail("pipe_name: not a pipe name: " + name);
  return wide;
}

// Milliseconds for a wait until the deadline: INFINITE without one, 0 once it has passed.
DWORD waitMilliseconds(PipeConnection::Clock::time_point deadline) {
  if (deadline == PipeConnection::Clock::time_point::max()) return INFINITE;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - PipeConnection::Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<DWORD>(std::min<long long>(left.count(), INFINITE - 1));
}

bool isSet(HANDLE event) { return ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// Runs one overlapped read or write to its end: the bytes moved, or the system's error code,
// with ERROR_TIMEOUT when the deadline passed and ERROR_OPERATION_ABORTED when the end was
// interrupted first.
template <class Begin>
std::expected<DWORD, DWORD> transfer(PipeEnd& end, PipeConnection::Clock::time_point deadline, Begin begin) {
  if (isSet(end.interrupted.get())) return std::unexpected(ERROR_OPERATION_ABORTED);
  UniqueHandle done = manualResetEvent();
  if (!done) return std::unexpected(::GetLastError());
  OVERLAPPED operation{};
  operation.hEvent = done.get();
  if (!begin(&operation) && ::GetLastError() != ERROR_IO_PENDING) return std::unexpected(::GetLastError());

  HANDLE events[] = {done.get(), end.interrupted.get()};
  DWORD woke = ::WaitForMultipleObjects(2, events, FALSE, waitMilliseconds(deadline));
  // The operation must be over before its OVERLAPPED goes; one that completed all the same
  // counts, so no byte read is lost.
  if (woke != WAIT_OBJECT_0) ::CancelIoEx(end.pipe.get(), &operation);
  DWORD moved = 0;
  if (::GetOverlappedResult(end.pipe.get(), &operation, &moved, TRUE)) return moved;
  DWORD err = ::GetLastError();
  if (err == ERROR_OPERATION_ABORTED && woke == WAIT_TIMEOUT) return std::unexpected(ERROR_TIMEOUT);
  return std::unexpected(err);
}

Error transferError(const char* what, DWORD err) {
  if (err == ERROR_TIMEOUT) return Error("timeout");
  if (err == ERROR_OPERATION_ABORTED) return Error("interrupted");
  return windowsError(what, err);
}

bool isEndOfStream(DWORD err) {
  return err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED || err == ERROR_HANDLE_EOF ||
         err == ERROR_NO_DATA;
}

// The user of a process's token, as "S-1-5-...".
Result<std::string> processUser(HANDLE process) {
  HANDLE rawToken = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &rawToken)) return fail(lastWindowsError("peer"));
  UniqueHandle token(rawToken);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
    return fail(lastWindowsError("peer"));
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text))
    return fail(lastWindowsError("peer"));
  LocalMemory<wchar_t> owned(text);
  return utf8FromWide(text);
}

// Failures of making a new instance that end when other connections let go of what they hold.
bool isTransientShortage(DWORD err) {
  switch (err) {
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NOT_ENOUGH_QUOTA:
    case ERROR_TOO_MANY_OPEN_FILES:
      return true;
    default:
      return false;
  }
}

// A server end of the pipe. The first one alone may create the name: if anyone holds it
// already, the service must not join their pipe.
UniqueHandle newInstance(ListenerState& state, bool first) {
  SECURITY_ATTRIBUTES attributes{sizeof attributes, state.security.get(), FALSE};
  DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  return UniqueHandle(::CreateNamedPipeW(state.name.c_str(), openMode,
                                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                         PIPE_UNLIMITED_INSTANCES, 0, 0, 0, &attributes));
}

PipeConnection connectionOf(UniqueHandle pipe, bool server) {
  auto* end = new PipeEnd{std::move(pipe), manualResetEvent(), server};
  return PipeConnection(reinterpret_cast<std::intptr_t>(end));
}

// Waits until a client takes the instance: true when one did, false when the listener was
// closed first; the error code of a failure.
std::expected<bool, DWORD> awaitClient(ListenerState& state) {
  UniqueHandle done = manualResetEvent();
  if (!done) return std::unexpected(::GetLastError());
  OVERLAPPED operation{};
  operation.hEvent = done.get();
  if (::ConnectNamedPipe(state.next.get(), &operation)) return true;
  DWORD err = ::GetLastError();
  if (err == ERROR_PIPE_CONNECTED) return true;
  if (err != ERROR_IO_PENDING) return std::unexpected(err);
  HANDLE events[] = {done.get(), state.closed.get()};
  DWORD woke = ::WaitForMultipleObjects(2, events, FALSE, INFINITE);
  if (woke != WAIT_OBJECT_0) ::CancelIoEx(state.next.get(), &operation);
  DWORD ignored = 0;
  if (::GetOverlappedResult(state.next.get(), &operation, &ignored, TRUE)) return true;
  err = ::GetLastError();
  if (err == ERROR_OPERATION_ABORTED && woke != WAIT_OBJECT_0) return false;
  return std::unexpected(err);
}

}  // namespace

const std::string& controlPipeName() {
  static const std::string name = [] {
    DWORD size = ::GetEnvironmentVariableW(L"MIRTAL_PIPE", nullptr, 0);
    if (size <= 1) return std::string(kDefaultPipe);
    std::wstring value(size, L'\0');
    value.resize(::GetEnvironmentVariableW(L"MIRTAL_PIPE", value.data(), size));
    return utf8FromWide(value).value_or(std::string(kDefaultPipe));
  }();
  return name;
}

bool PipeConnection::isOpen() const { return handle_ != -1; }

Status PipeConnection::writeAll(std::string_view bytes) {
  if (!isOpen()) return fail("closed");
  PipeEnd& end = endOf(handle_);
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), INT_MAX));
    auto written = transfer(end, deadline_, [&](OVERLAPPED* operation) {
      return ::WriteFile(end.pipe.get(), bytes.data(), chunk, nullptr, operation);
    });
    if (!written) return fail(transferError("write", written.error()));
    bytes.remove_prefix(*written);
  }
  return {};
}

Result<std::size_t> PipeConnection::readSome(char* buffer, std::size_t size) {
  if (!isOpen()) return fail("closed");
  PipeEnd& end = endOf(handle_);
  DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, INT_MAX));
  if (chunk == 0) return 0;
  auto read = transfer(end, deadline_, [&](OVERLAPPED* operation) {
    return ::ReadFile(end.pipe.get(), buffer, chunk, nullptr, operation);
  });
  if (read) return *read;
  if (isEndOfStream(read.error())) return 0;
  return fail(transferError("read", read.error()));
}

Result<std::string> PipeConnection::peer() const {
  if (!isOpen()) return fail("closed");
  const PipeEnd& end = endOf(handle_);
  ULONG pid = 0;
  BOOL known = end.server ? ::GetNamedPipeClientProcessId(end.pipe.get(), &pid)
                          : ::GetNamedPipeServerProcessId(end.pipe.get(), &pid);
  if (!known) return fail(lastWindowsError("peer"));
  UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return fail(lastWindowsError("peer"));
  return processUser(process.get());
}

void PipeConnection::interrupt() {
  if (isOpen()) ::SetEvent(endOf(handle_).interrupted.get());
}

void PipeConnection::close() {
  if (!isOpen()) return;
  delete &endOf(std::exchange(handle_, -1));
}

std::string processAccount() {
  auto user = processUser(::GetCurrentProcess());
  return user ? *user : std::string();
}

Result<PipeConnection> pipeConnect(const std::string& name, std::chrono::milliseconds connectTimeout) {
  auto wide = pipeName(name);
  if (!wide) return fail(wide.error());
  auto deadline = PipeConnection::Clock::now() + connectTimeout;
  for (;;) {
    // Identification only: a server end that is not the service learns who called, but may
    // not act as them.
    UniqueHandle pipe(::CreateFileW(wide->c_str(), kClientAccess, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe) return connectionOf(std::move(pipe), false);
    DWORD err = ::GetLastError();
    // Only every instance being taken (a busy service) is worth waiting for.
    if (err != ERROR_PIPE_BUSY) return fail(windowsError("connect", err));
    DWORD wait = waitMilliseconds(deadline);
    if (wait == 0) return fail("connect: busy");
    // 0 would mean the server's default wait.
    if (!::WaitNamedPipeW(wide->c_str(), std::max<DWORD>(wait, 1))) {
      err = ::GetLastError();
      if (err == ERROR_SEM_TIMEOUT) return fail("connect: busy");
      if (err != ERROR_PIPE_BUSY) return fail(windowsError("connect", err));
    }
  }
}

Result<PipeListener> PipeListener::create(const std::string& name) {
  auto wide = pipeName(name);
  if (!wide) return fail(wide.error());
  auto state = std::make_unique<ListenerState>();
  state->name = std::move(*wide);
  void* security = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSecurity, SDDL_REVISION_1, &security, nullptr))
    return fail(lastWindowsError("pipe_security"));
  state->security.reset(security);
  state->closed = manualResetEvent();
  if (!state->closed) return fail(lastWindowsError("pipe_create"));
  state->next = newInstance(*state, true);
  if (!state->next) {
    DWORD err = ::GetLastError();
    if (err == ERROR_ACCESS_DENIED) return fail("pipe_exists: " + name + " is held by another server");
    return fail(windowsError("pipe_create", err));
  }
  return PipeListener(reinterpret_cast<std::intptr_t>(state.release()), name);
}

void PipeListener::release() {
  if (handle_ == -1) return;
  delete &listenerOf(std::exchange(handle_, -1));
}

Result<PipeConnection> PipeListener::accept() {
  if (handle_ == -1) return fail("closed");
  ListenerState& state = listenerOf(handle_);
  while (!closing_.stop_requested()) {
    DWORD err = ERROR_SUCCESS;
    if (!state.next) {
      state.next = newInstance(state, false);
      if (!state.next) err = ::GetLastError();
    }
    if (state.next) {
      auto client = awaitClient(state);
      if (client && !*client) break;
      if (client) {
        UniqueHandle taken = std::move(state.next);
        // The next instance is made while the taken one still holds the name, so that the
        // name is never free for someone else's first instance.
        state.next = newInstance(state, false);
        return connectionOf(std::move(taken), true);
      }
      err = client.error();
      // A client gone before it was taken: its instance is spent, the next one is made.
      state.next.reset();
      if (isEndOfStream(err)) continue;
    }
    if (!isTransientShortage(err)) return fail(windowsError("accept", err));
    if (!sleepUnlessStopped(closing_.get_token(), kAcceptRetryPause)) break;
  }
  return fail("closed");
}

void PipeListener::close() {
  closing_.request_stop();
  if (handle_ != -1) ::SetEvent(listenerOf(handle_).closed.get());
}

}  // namespace mirtal
