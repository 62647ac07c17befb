#include "app/app.h"
#include "install/location.h"
#include "platform/machine.h"

namespace mirtal {

std::string App::SendReport(std::string note) { return report.send(note); }

Result<std::string> App::buildReport() { return report.build(); }

ReportLinks App::reportLinks() {
  return ReportLinks{
      .facts = [this] { return reportFacts(); },
      .hello = [this]() -> Result<svcResponse> {
        if (!deps.service) return fail("service_missing");
        return svcCall(svcLimit::hello, svcCommand("hello"), deps.service->call);
      },
      .scanConflicts = deps.scanConflicts,
      .elevated = deps.elevated,
      .protectedInstall =
          [] {
            auto own = executablePath();
            return own && protectedInstallPath(*own);
          },
      .appLog = [this](std::size_t n) { return ownCore.LogTail(n); },
      .serviceLog = [this](std::size_t n) { return deps.service ? serviceCore.LogTail(n) : std::string(); },
      .commands = deps.reportCommands,
      .commandLimit = deps.reportCommandLimit,
  };
}

// Each part is copied under the state lock; the parts of the connection and of the unload
// each come whole from their owners.
ReportFacts App::reportFacts() {
  ReportFacts facts;
  hub.update([&](const State& state, const stored& record) {
    facts.state = state;
    facts.lastConnection = record.LastConnection;
  });
  facts.unloadFailed = choices.unloadFailed();
  facts.lastUnload = choices.lastUnload();
  ConnectionDiagnostics diagnostics = connection.diagnostics();
  facts.probeError = std::move(diagnostics.probeError);
  facts.connectTimings = std::move(diagnostics.timings);
  for (const NodeProbe& probe : diagnostics.nodeProbes) facts.nodeProbes.push_back(toJson(probe));
  return facts;
}

}  // namespace mirtal
