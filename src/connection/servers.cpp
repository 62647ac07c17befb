// The server list and the user's choice of server.
#include "connection/servers.h"

#include "account/answers.h"
#include "app/app.h"

namespace mirtal {

std::vector<Table> serverEntries(const Table& answer) {
  std::vector<Table> entries;
  if (!answer.is_object()) return entries;
  auto list = answer.find("servers");
  if (list == answer.end() || !list->is_array()) return entries;
  for (const auto& entry : *list)
    if (entry.is_object()) entries.push_back(entry);
  return entries;
}

bool serverLoadIsFinal(const std::string& code) {
  return code == "no_subscription" || code == "no_session" || code == "device_limit" ||
         code == "trial_traffic_exhausted";
}

Status App::loadServers() {
  std::string chosen;
  {
    std::lock_guard lock(mu);
    chosen = store.ServerID;
  }
  Error last;
  for (int attempt = 0; attempt < deps.timings.serverLoadAttempts; ++attempt) {
    if (attempt > 0 && !life.sleepFor(deps.timings.serverLoadPause)) break;
    Reply reply = deps.api->Xray(life, token(), chosen);
    if (reply) {
      applyServers(tableOf(reply));
      std::lock_guard lock(mu);
      state.ServersEr.clear();
      return {};
    }
    last = *reply.error;
    if (serverLoadIsFinal(errorCode(last))) break;
  }
  std::lock_guard lock(mu);
  state.ServersEr = errorCode(last);
  return fail(last);
}

void App::applyServers(const Table& answer) {
  std::vector<Table> entries = serverEntries(answer);
  std::lock_guard lock(mu);
  state.Servers = std::move(entries);
  if (state.ServerID.empty()) state.ServerID = stringAt(answer, "server");
}

void App::SelectServer(std::string id) {
  {
    std::lock_guard lock(mu);
    if (state.Phase == "connecting") return;
    state.ServerID = id;
    store.ServerID = id;
    deps.store.save(store);
  }
  emit();
  // While connected the choice reconnects; that arrives with the connect sequence.
}

}  // namespace mirtal
