#include "report/report.h"

#include <mutex>
#include <utility>

#include "platform/local_time.h"
#include "report/xray_log.h"
#include "util/jsonread.h"
#include "util/tasks.h"
#include "util/utc_time.h"
#include "util/version.h"

namespace mirtal {

namespace {

using nlohmann::ordered_json;

// How much of each core's log the report asks for; the service sends at most half of it.
constexpr std::size_t kCoreLogLimit = 1 << 20;

std::string selectedProfile(const State& state) {
  for (const auto& server : state.Servers)
    if (server.is_object() && stringAt(server, "id") == state.ServerID) return stringAt(server, "name");
  return {};
}

ordered_json serverNames(const State& state) {
  ordered_json names = ordered_json::array();
  for (const auto& server : state.Servers) names.push_back(stringAt(server, "name"));
  return names;
}

// Lists and tables that nothing has filled yet read as null, as in the record of a client
// that has not connected.
template <class Container>
ordered_json orNull(const Container& values) {
  return values.empty() ? ordered_json() : ordered_json(values);
}

ordered_json routeCounts(const std::map<std::string, std::int64_t>& routes) {
  return routes.empty() ? ordered_json::object() : ordered_json(routes);
}

}  // namespace

DiagnosticReport::DiagnosticReport(StateHub& hub, std::shared_ptr<const API> api, Context life, ReportLinks links)
    : hub_(hub), api_(std::move(api)), life_(std::move(life)), links_(std::move(links)) {}

std::string DiagnosticReport::send(const std::string& note) {
  auto archive = build();
  if (!archive) return "report_failed";
  auto sent = api_->Report(life_, hub_.token(), *archive, note);
  return sent ? std::string() : errorCode(sent.error());
}

Result<std::string> DiagnosticReport::build() {
  const ReportFacts facts = links_.facts();
  const Result<svcResponse> hello = links_.hello();
  XrayLogSummary appLog = summarizeXrayLog(links_.appLog(kCoreLogLimit));
  // A service that did not answer "hello" is not asked again.
  XrayLogSummary serviceLog = summarizeXrayLog(hello ? links_.serviceLog(kCoreLogLimit) : std::string());
  const ordered_json routes = {{"app", routeCounts(appLog.routes)}, {"service", routeCounts(serviceLog.routes)}};

  std::vector<reportFile> members;
  members.push_back({"app.json", appDocument(facts, hello, routes).dump(2, ' ', false, ordered_json::error_handler_t::replace)});
  members.push_back({"xray-app.log", std::move(appLog.text)});
  members.push_back({"xray-service.log", std::move(serviceLog.text)});
  for (auto& output : runCommands()) members.push_back(std::move(output));
  return writeArchive(members);
}

ordered_json DiagnosticReport::appDocument(const ReportFacts& facts, const Result<svcResponse>& hello,
                                           ordered_json routes) const {
  const State& state = facts.state;
  const auto now = links_.now();
  ordered_json conflicts = ordered_json::array();
  for (const Conflict& conflict : links_.scanConflicts()) conflicts.push_back(toJson(conflict));
  ordered_json nodeProbes = orNull(facts.nodeProbes);

  // Sorted by key, as support's tools read it; the records inside keep their own order.
  std::map<std::string, ordered_json> document = {
      {"version", versionName()},
      {"version_code", versionCode()},
      {"created_at", localText(now, localOffsetAt(now))},
      {"phase", state.Phase},
      {"error", state.Error},
      {"mode", state.Mode},
      {"via", state.Via},
      {"server_id", state.ServerID},
      {"selected_profile", selectedProfile(state)},
      {"last_connection", facts.lastConnection ? toJson(*facts.lastConnection) : ordered_json()},
      {"exit", ordered_json(state.Exit)},
      {"exit_check", state.ExitCheck},
      {"elevated", links_.elevated()},
      {"service_up", hello.has_value()},
      {"service", hello ? toJson(*hello) : ordered_json{{"ok", false}}},
      {"conflicts", std::move(conflicts)},
      {"unload_failed", orNull(facts.unloadFailed)},
      {"last_unload", facts.lastUnload ? toJson(*facts.lastUnload) : ordered_json()},
      {"probe_error", facts.probeError},
      {"connect_timings_ms", orNull(facts.connectTimings)},
      {"node_probes", std::move(nodeProbes)},
      {"protected_install", links_.protectedInstall()},
      {"servers_error", state.ServersEr},
      {"servers", serverNames(state)},
      {"xray_routes", std::move(routes)},
  };
  ordered_json out = ordered_json::object();
  for (auto& [key, value] : document) out[key] = std::move(value);
  return out;
}

std::vector<reportFile> DiagnosticReport::runCommands() const {
  std::mutex mu;
  std::vector<reportFile> finished;
  auto run = [&](const std::string& file, const ReportCommand& command) {
    std::string output = runReportCommand(command, links_.commandLimit);
    std::lock_guard lock(mu);
    finished.push_back({file, std::move(output)});
  };
  TaskGroup tasks;
  for (const auto& [file, command] : links_.commands) {
    // Without a thread to spare, the command runs here: the report only takes longer.
    if (!tasks.spawn([&run, &file = file, &command = command](std::stop_token) { run(file, command); }))
      run(file, command);
  }
  tasks.stopAndJoin();
  return finished;
}

}  // namespace mirtal
