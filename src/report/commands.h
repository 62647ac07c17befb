#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace mirtal {

struct ReportCommand {
  std::filesystem::path program;  // a bare name is looked up in PATH
  std::vector<std::string> args;
};

// File name in the archive → the command whose output it holds. An unordered table: the
// commands run at once and their members follow in the order they finished.
using ReportCommandTable = std::map<std::string, ReportCommand>;

// The fourteen diagnostic commands of this system, each answering one question about the
// network: addresses, routes, processes, sockets, reserved ports, the service, the system,
// the machine-wide proxy, interfaces, DNS, the user's proxy, adapters, network services and
// traffic filters.
ReportCommandTable reportCommands();

// The most of one command's output the report keeps: its end, where the failure usually is.
inline constexpr std::size_t kReportCommandOutputLimit = 1 << 20;

// Runs the command hidden, killing it when the limit passes, and returns its standard output
// and error together; a failure (an exit status other than 0, the kill, a start that failed)
// adds a line "[why]". Only the last kReportCommandOutputLimit bytes are kept.
std::string runReportCommand(const ReportCommand& command, std::chrono::milliseconds limit);

}  // namespace mirtal
