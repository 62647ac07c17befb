#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cwchar>
#include <map>
#include <thread>

#include "platform/command_line_windows.h"
#include "platform/random.h"
#include "platform/spawn_windows.h"
#include "platform/wide_windows.h"
#include "util/utf8.h"

namespace mirtal {

namespace fs = std::filesystem;

namespace {

// What kill and terminate leave as the exit code, as the system's own task ending does.
constexpr UINT kKilledExitCode = 1;

std::string lastError(const std::string& what) { return what + ": " + windowsErrorText(GetLastError()); }

// Handles the child is to inherit; never inherited by anyone else, since every child we
// start gets an explicit list of the handles it may have.
SECURITY_ATTRIBUTES inheritable() { return {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE}; }

// Names compare as Windows compares variable names: without regard to case.
struct NameOrder {
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()),
                                TRUE) == CSTR_LESS_THAN;
  }
};

// Our environment with the requested entries added or replaced, as a block of "name=value"
// strings sorted by name, which CreateProcessW expects.
Result<std::wstring> environmentBlock(const ProcessSpec& spec) {
  std::map<std::wstring, std::wstring, NameOrder> vars;
  if (wchar_t* ours = GetEnvironmentStringsW()) {
    for (const wchar_t* entry = ours; *entry; entry += std::wcslen(entry) + 1) {
      std::wstring_view text(entry);
      // A name may begin with "=" (the current folder of each drive); it never holds one after.
      auto eq = text.find(L'=', 1);
      if (eq == std::wstring_view::npos) continue;
      vars.emplace(std::wstring(text.substr(0, eq)), std::wstring(text.substr(eq + 1)));
    }
    FreeEnvironmentStringsW(ours);
  }
  for (const auto& [name, value] : spec.environment) {
    auto wideName = wideFromUtf8(name), wideValue = wideFromUtf8(value);
    if (!wideName || !wideValue) return fail("environment: " + name + ": not UTF-8 text");
    vars.insert_or_assign(std::move(*wideName), std::move(*wideValue));
  }
  std::wstring block;
  for (const auto& [name, value] : vars) block += name + L"=" + value + L'\0';
  block += L'\0';
  return block;
}

// A bare name is looked up in PATH only: CreateProcessW's own search would try the current
// folder (and the launcher's) first, where anybody may have put a program of that name.
Result<std::wstring> programPath(const fs::path& program) {
  if (program.has_parent_path()) return program.wstring();
  std::wstring path(GetEnvironmentVariableW(L"PATH", nullptr, 0), L'\0');
  if (path.empty()) return fail(utf8FromPath(program) + ": not found (no PATH)");
  path.resize(GetEnvironmentVariableW(L"PATH", path.data(), static_cast<DWORD>(path.size())));
  std::wstring found(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = SearchPathW(path.c_str(), program.c_str(), L".exe", static_cast<DWORD>(found.size()),
                          found.data(), nullptr);
    if (n == 0) return fail(utf8FromPath(program) + ": not found in PATH");
    if (n < found.size()) {
      found.resize(n);
      return found;
    }
    found.resize(n);
  }
}

UniqueHandle openNul(DWORD access) {
  SECURITY_ATTRIBUTES sa = inheritable();
  return UniqueHandle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Where the child writes, and for a pipe, its reading end and the stop event of its reader.
struct ChildOutput {
  UniqueHandle childEnd;
  UniqueHandle readEnd;
  UniqueHandle stop;
};

// An anonymous pipe cannot be read with a wait that another thread may end, so the pipe is a
// named one with an unguessable name, open for one client only: ours, at once.
Result<ChildOutput> openPipe() {
  static std::atomic<unsigned> counter{0};
  std::array<unsigned char, 8> random{};
  if (auto ok = fillSecureRandom(random); !ok) return fail(ok.error());
  wchar_t name[96];
  std::swprintf(name, std::size(name),
                L"\\\\.\\pipe\\mirtalvpn-output-%lu-%u-%02x%02x%02x%02x%02x%02x%02x%02x",
                GetCurrentProcessId(), counter.fetch_add(1), random[0], random[1], random[2], random[3],
                random[4], random[5], random[6], random[7]);
  ChildOutput out;
  out.readEnd.reset(
      CreateNamedPipeW(name, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
                       64 * 1024, 0, nullptr));
  if (!out.readEnd) return fail(lastError("output pipe"));
  SECURITY_ATTRIBUTES sa = inheritable();
  out.childEnd.reset(CreateFileW(name, GENERIC_WRITE, 0, &sa, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out.childEnd) return fail(lastError("output pipe"));
  out.stop.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!out.stop) return fail(lastError("output pipe"));
  return out;
}

Result<ChildOutput> openOutput(const ProcessSpec& spec) {
  if (std::holds_alternative<PipeOutput>(spec.output)) return openPipe();
  ChildOutput out;
  if (const auto* file = std::get_if<fs::path>(&spec.output)) {
    SECURITY_ATTRIBUTES sa = inheritable();
    // Append-only access: every write lands at the end, whoever else writes to the file.
    out.childEnd.reset(CreateFileW(file->c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out.childEnd) return fail(lastError(utf8FromPath(*file)));
  } else {
    out.childEnd = openNul(GENERIC_WRITE);
    if (!out.childEnd) return fail(lastError("NUL"));
  }
  return out;
}

// The attribute list that limits what the child inherits to the given handles.
class InheritOnly {
 public:
  explicit InheritOnly(std::array<HANDLE, 2> handles) : handles_(handles) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = get();
    ready_ = InitializeProcThreadAttributeList(list, 1, 0, &size);
    if (ready_ && !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                             sizeof handles_, nullptr, nullptr)) {
      DeleteProcThreadAttributeList(list);
      ready_ = false;
    }
  }
  ~InheritOnly() {
    if (ready_) DeleteProcThreadAttributeList(get());
  }
  InheritOnly(const InheritOnly&) = delete;
  InheritOnly& operator=(const InheritOnly&) = delete;

  bool ready() const { return ready_; }
  LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

 private:
  std::array<HANDLE, 2> handles_;  // the list points at these for as long as it lives
  std::vector<std::max_align_t> storage_;
  bool ready_ = false;
};

// Whatever we read from the pipe without waiting: what it held when the stop came.
std::size_t readHeld(HANDLE pipe, std::span<char> into);

// One read of the overlapped pipe, which the stop event may end while it waits.
std::size_t readPipe(HANDLE pipe, HANDLE stop, std::span<char> into, bool wait) {
  UniqueHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!done) return 0;
  const DWORD size = static_cast<DWORD>(std::min<std::size_t>(into.size(), 1 << 30));
  for (;;) {
    OVERLAPPED ov{};
    ov.hEvent = done.get();
    if (!ReadFile(pipe, into.data(), size, nullptr, &ov) && GetLastError() != ERROR_IO_PENDING) return 0;
    if (wait) {
      HANDLE events[2] = {done.get(), stop};
      if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) CancelIoEx(pipe, &ov);
    }
    DWORD n = 0;
    if (!GetOverlappedResult(pipe, &ov, &n, TRUE)) {
      // Given up on stop: what the pipe holds still belongs to the reader.
      return wait && GetLastError() == ERROR_OPERATION_ABORTED ? readHeld(pipe, into) : 0;
    }
    // A writer's empty write arrives as an empty read, which is not the end.
    if (n > 0 || !wait) return n;
  }
}

std::size_t readHeld(HANDLE pipe, std::span<char> into) {
  DWORD held = 0;
  if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &held, nullptr) || held == 0) return 0;
  return readPipe(pipe, nullptr, into.first(std::min<std::size_t>(into.size(), held)), false);
}

}  // namespace

Result<SpawnedChild> spawnHidden(const ProcessSpec& spec) {
  auto program = programPath(spec.program);
  if (!program) return fail(program.error());
  if (program->find(L'"') != std::wstring::npos)
    return fail(utf8FromPath(spec.program) + ": a quote in the program's path");
  auto out = openOutput(spec);
  if (!out) return fail(out.error());
  UniqueHandle input = openNul(GENERIC_READ);
  if (!input) return fail(lastError("NUL"));

  InheritOnly inherit({input.get(), out->childEnd.get()});
  if (!inherit.ready()) return fail(lastError("process attributes"));
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = out->childEnd.get();
  startup.StartupInfo.hStdError = out->childEnd.get();
  startup.lpAttributeList = inherit.get();

  auto line = commandLine(*program, spec.args);
  if (!line) return fail(utf8FromPath(*program) + ": " + line.error().text());
  auto environment = environmentBlock(spec);
  if (!environment) return fail(environment.error());
  std::wstring folder = spec.workingDir ? spec.workingDir->wstring() : std::wstring();
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program->c_str(), line->data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                      environment->data(), spec.workingDir ? folder.c_str() : nullptr, &startup.StartupInfo,
                      &info))
    return fail(lastError(utf8FromPath(*program)));
  // Wine starts a Unix program outside its process table and hands back no process handle:
  // such a child can be neither waited for nor ended, so it is no child of ours.
  if (info.hProcess == nullptr)
    return fail(utf8FromPath(*program) +
                ": started without a process handle (a Unix program under Wine); "
                "it cannot be waited for or ended");
  CloseHandle(info.hThread);
  return SpawnedChild{info.dwProcessId, UniqueHandle(info.hProcess), std::move(out->readEnd),
                      std::move(out->stop)};
}

std::string ExitStatus::text() const {
  const auto value = static_cast<DWORD>(code);
  // An exception's status (0xC0000005 and the like) reads better as the system writes it.
  if (value >= 0xC0000000) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lx", static_cast<unsigned long>(value));
    return std::string("exit status ") + hex;
  }
  return "exit status " + std::to_string(value);
}

void OutputPipe::release() {
  closeHandle(readEnd_);
  closeHandle(wake_);
}

std::size_t OutputPipe::read(std::span<char> into) {
  if (readEnd_ == -1 || into.empty()) return 0;
  // The stop event stays set once given, so every later read sees it at once.
  if (WaitForSingleObject(asHandle(wake_), 0) == WAIT_OBJECT_0) return readHeld(asHandle(readEnd_), into);
  return readPipe(asHandle(readEnd_), asHandle(wake_), into, true);
}

void OutputPipe::stop() {
  if (wake_ != -1) SetEvent(asHandle(wake_));
}

Result<Process> Process::start(const ProcessSpec& spec) {
  auto child = spawnHidden(spec);
  if (!child) return fail(child.error());
  return Process(
      static_cast<int>(child->pid), handleValue(child->process.release()),
      OutputPipe(handleValue(child->outputRead.release()), handleValue(child->outputStop.release())));
}

void Process::release() {
  if (handle_ != -1 && !exit_) {
    kill();
    wait();
  }
  closeHandle(handle_);
}

std::optional<ExitStatus> Process::waitFor(std::chrono::milliseconds timeout) {
  if (exit_) return exit_;
  if (handle_ == -1) return std::nullopt;
  if (!signalledWithin(asHandle(handle_), timeout)) return std::nullopt;
  DWORD code = 0;
  exit_ = GetExitCodeProcess(asHandle(handle_), &code) ? ExitStatus{static_cast<int>(code)} : ExitStatus{};
  return exit_;
}

ExitStatus Process::wait() {
  for (;;)
    if (auto s = waitFor(std::chrono::hours(24))) return *s;
}

void Process::kill() {
  if (handle_ != -1) TerminateProcess(asHandle(handle_), kKilledExitCode);
}

void Process::terminate() { kill(); }

Result<CapturedCommand> captureCommand(const ProcessSpec& spec, const Context& ctx, CaptureLimit limit) {
  if (auto e = ctx.check(); !e) return fail(e.error());
  ProcessSpec piped = spec;
  piped.output = PipeOutput{};
  auto started = Process::start(piped);
  if (!started) return fail(started.error());
  Process& child = *started;
  OutputPipe out = child.takeOutput();
  // The pipe ends when the child does, or the context: a grandchild that keeps the pipe open
  // must not hold us.
  auto subscription = ctx.onDone([&out] { out.stop(); });
  std::jthread exitWatch([&out, process = asHandle(child.handle_)] {
    WaitForSingleObject(process, INFINITE);
    out.stop();
  });

  OutputCollector output(limit);
  std::array<char, 8192> buffer;
  while (std::size_t n = out.read(buffer)) output.append(std::string_view(buffer.data(), n));
  subscription.reset();
  if (ctx.done() && !child.waitFor(std::chrono::milliseconds(0))) {
    child.kill();
    exitWatch.join();
    child.wait();
    return CapturedCommand{.output = output.take(), .ended = fail(*ctx.err())};
  }
  exitWatch.join();
  ExitStatus status = child.wait();
  return CapturedCommand{.output = output.take(), .ended = status};
}

Status startDetached(const ProcessSpec& spec) {
  auto program = programPath(spec.program);
  if (!program) return fail(program.error());
  auto line = commandLine(*program, spec.args);
  if (!line) return fail(utf8FromPath(*program) + ": " + line.error().text());
  auto environment = environmentBlock(spec);
  if (!environment) return fail(environment.error());
  const std::wstring folder = spec.workingDir ? spec.workingDir->wstring() : std::wstring();
  // As a launch of its own: its windows shown, none of our handles, and its own life, since a
  // Windows process ends neither with its parent nor when its handle is closed.
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program->c_str(), line->data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                      environment->data(), spec.workingDir ? folder.c_str() : nullptr, &startup, &info))
    return fail(lastError(utf8FromPath(*program)));
  if (info.hThread) CloseHandle(info.hThread);
  if (info.hProcess) CloseHandle(info.hProcess);
  return {};
}

}  // namespace mirtal
