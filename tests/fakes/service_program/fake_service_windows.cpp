// A service for the tests of the Windows service manager: it runs under the dispatcher as the
// product's service does, and takes its part from the file "part.txt" beside it:
//   (no file)     serves until the manager stops it
//   exit N        refuses to run, with the service-specific exit code N
//   restart NAME  asks itself to stop and start again (NAME: its registered name); once
// Every start appends a line to "runs.txt" beside it.

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/service_main.h"
#include "platform/services.h"

namespace {

std::filesystem::path ownFolder() {
  wchar_t path[MAX_PATH];
  DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::filesystem::path(std::wstring(path, length)).parent_path();
}

int play(mirtal::ServiceControl& control) {
  std::filesystem::path folder = ownFolder();
  std::ofstream(folder / "runs.txt", std::ios::app) << "run\n";
  std::string part, argument;
  std::ifstream(folder / "part.txt") >> part >> argument;
  if (part == "exit") return std::stoi(argument);
  control.reportRunning();
  if (part == "restart") {
    std::filesystem::remove(folder / "part.txt");
    control.requestRestart();
  }
  mirtal::ServiceWake wake = control.waitForRequest();
  if (wake == mirtal::ServiceWake::restart) mirtal::startServiceLater(argument, std::chrono::seconds(1));
  return 0;
}

}  // namespace

int main() { return mirtal::runAsService("MirtalFakeService", play); }
