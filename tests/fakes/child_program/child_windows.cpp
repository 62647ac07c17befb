// A Windows child for the process launcher's tests. Its arguments are a list of steps, done in
// order:
//   out TEXT         write TEXT and a line feed to standard output
//   err TEXT         the same to standard error
//   empty-write      an empty write to standard output
//   bytes N          N bytes "x" to standard output
//   env NAME         every "name=value" entry of its environment whose name is NAME, any case
//   cwd              its working folder
//   inherited H      whether the handle value H is open in it ("inherited" / "not inherited")
//   write FILE TEXT  TEXT into FILE
//   spawn-sleeper    start a copy of itself that sleeps holding our standard output; its pid
//   sleep            wait for ever
//   exit N           end with exit code N
//   args ...         every later argument on a line of its own
#include <windows.h>

#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <string>

namespace {

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  std::string out(WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                      nullptr, nullptr),
                  '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                      static_cast<int>(out.size()), nullptr, nullptr);
  return out;
}

void write(DWORD stream, const std::string& bytes) {
  DWORD written = 0;
  WriteFile(GetStdHandle(stream), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

void line(const std::wstring& text) { write(STD_OUTPUT_HANDLE, utf8(text) + "\n"); }

void printEnvironment(const std::wstring& name) {
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* entry = block; *entry; entry += std::wcslen(entry) + 1) {
    std::wstring_view text(entry);
    auto eq = text.find(L'=', 1);
    if (eq == name.size() &&
        CompareStringOrdinal(entry, static_cast<int>(eq), name.c_str(), -1, TRUE) == CSTR_EQUAL)
      line(std::wstring(text));
  }
  FreeEnvironmentStringsW(block);
}

void spawnSleeper() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(self) + L"\" sleep";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(self, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &startup, &info))
    std::exit(90);
  line(std::to_wstring(info.dwProcessId));
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  for (int i = 1; i < argc; ++i) {
    std::wstring step = argv[i];
    auto next = [&]() -> std::wstring { return i + 1 < argc ? argv[++i] : L""; };
    if (step == L"out")
      line(next());
    else if (step == L"err")
      write(STD_ERROR_HANDLE, utf8(next()) + "\n");
    else if (step == L"empty-write")
      write(STD_OUTPUT_HANDLE, "");
    else if (step == L"bytes")
      write(STD_OUTPUT_HANDLE, std::string(std::wcstoul(next().c_str(), nullptr, 10), 'x'));
    else if (step == L"env")
      printEnvironment(next());
    else if (step == L"cwd") {
      wchar_t folder[MAX_PATH];
      line(std::wstring(folder, GetCurrentDirectoryW(MAX_PATH, folder)));
    } else if (step == L"inherited") {
      auto handle =
          reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(std::wcstoll(next().c_str(), nullptr, 10)));
      DWORD flags = 0;
      line(GetHandleInformation(handle, &flags) ? L"inherited" : L"not inherited");
    } else if (step == L"write") {
      std::wstring file = next();
      std::ofstream(file.c_str(), std::ios::binary) << utf8(next());
    } else if (step == L"spawn-sleeper")
      spawnSleeper();
    else if (step == L"sleep")
      Sleep(INFINITE);
    else if (step == L"exit")
      return static_cast<int>(std::wcstoul(next().c_str(), nullptr, 10));
    else if (step == L"args") {
      while (i + 1 < argc) line(argv[++i]);
    } else
      return 99;
  }
  return 0;
}
