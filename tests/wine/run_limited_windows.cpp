// Runs a program with the user's limited token, as Windows starts a program for a user whose
// administrator rights are held back (Wine starts every program from Linux with the full
// token): run_limited PROGRAM [ARGUMENT...]. Waits for it and ends with its exit code; 1 with
// the reason on standard error when it cannot start it.

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

int refuse(const char* what) {
  std::fprintf(stderr, "run_limited: %s (error %lu)\n", what, GetLastError());
  return 1;
}

// The command line after this program's own name, as the system passed it.
const wchar_t* argumentsAfterProgram(const wchar_t* line) {
  bool quoted = false;
  for (; *line && (quoted || (*line != L' ' && *line != L'\t')); ++line)
    if (*line == L'"') quoted = !quoted;
  while (*line == L' ' || *line == L'\t') ++line;
  return line;
}

}  // namespace

int main() {
  std::wstring command = argumentsAfterProgram(GetCommandLineW());
  if (command.empty()) return refuse("no program given");
  HANDLE own = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own)) return refuse("cannot read this process's token");
  TOKEN_LINKED_TOKEN linked{};
  DWORD size = 0;
  const bool found = GetTokenInformation(own, TokenLinkedToken, &linked, sizeof linked, &size);
  CloseHandle(own);
  if (!found) return refuse("this process's token has no limited token linked to it");
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  const bool started = CreateProcessAsUserW(linked.LinkedToken, nullptr, command.data(), nullptr, nullptr, FALSE, 0,
                                            nullptr, nullptr, &startup, &process);
  CloseHandle(linked.LinkedToken);
  if (!started) return refuse("cannot start the program with the limited token");
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}
