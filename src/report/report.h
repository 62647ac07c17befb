#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/api.h"
#include "conflicts/choices.h"
#include "conflicts/conflicts.h"
#include "report/archive.h"
#include "report/commands.h"
#include "service/svcproto.h"
#include "state/hub.h"
#include "state/state.h"
#include "state/store.h"
#include "util/context.h"
#include "util/error.h"

namespace mirtal {

// What the rest of the client knows that the report copies, taken at one moment.
struct ReportFacts {
  State state;
  std::optional<reportConnection> lastConnection;
  std::vector<std::string> unloadFailed;
  std::optional<reportUnload> lastUnload;
  std::string probeError;                               // of the last exit probe
  std::map<std::string, std::int64_t> connectTimings;   // the last attempt's steps, in ms
  std::vector<nlohmann::ordered_json> nodeProbes;       // the last node probes, as written
};

// Where the report's parts come from.
struct ReportLinks {
  std::function<ReportFacts()> facts;
  // The service's "hello" within its 3 s limit.
  std::function<Result<svcResponse>()> hello;
  std::function<std::vector<Conflict>()> scanConflicts;
  std::function<bool()> elevated;
  std::function<bool()> protectedInstall;  // the client runs from a protected installation folder
  // The last n bytes of each core's log: the client's own, and the service's (empty when the
  // service cannot be reached).
  std::function<std::string(std::size_t)> appLog;
  std::function<std::string(std::size_t)> serviceLog;
  ReportCommandTable commands = reportCommands();
  std::chrono::milliseconds commandLimit{25'000};  // each command is killed after it
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
};

// The diagnostic report: what support needs to see why a connection fails, packed into one
// ZIP archive in memory and sent to the service with the user's note. Nothing is written to
// disk.
class DiagnosticReport {
 public:
  DiagnosticReport(StateHub& hub, std::shared_ptr<const API> api, Context life, ReportLinks links);

  // Builds the archive and uploads it with the session's token; the code to show, empty when
  // the service took it. Blocks for the collection (up to the command limit) and the upload.
  std::string send(const std::string& note);

  // "app.json", the two summarised core logs, then the commands' outputs in the order in
  // which the commands finished.
  Result<std::string> build();

 private:
  nlohmann::ordered_json appDocument(const ReportFacts& facts, const Result<svcResponse>& hello,
                                     nlohmann::ordered_json routes) const;
  std::vector<reportFile> runCommands() const;

  StateHub& hub_;
  std::shared_ptr<const API> api_;
  Context life_;
  ReportLinks links_;
};

}  // namespace mirtal
