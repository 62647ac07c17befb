// The server list and the user's choice of server.
#include "connection/servers.h"

#include "util/jsonread.h"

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

namespace {

void takeList(State& state, const Table& answer) {
  state.Servers = serverEntries(answer);
  if (state.ServerID.empty()) state.ServerID = stringAt(answer, "server");
}

}  // namespace

bool serverLoadIsFinal(const std::string& code) {
  return code == "no_subscription" || code == "no_session" || code == "device_limit" ||
         code == "trial_traffic_exhausted";
}

ServerList::ServerList(StateHub& hub, std::shared_ptr<const API> api, ServerLoadTimings timings, Context life)
    : hub_(hub), api_(std::move(api)), timings_(timings), life_(std::move(life)) {}

Status ServerList::load() {
  auto [bearer, chosen] = hub_.update([](const State&, const stored& record) {
    return std::pair{record.Token, record.ServerID};
  });
  // A list asked for with a token that is no longer current belongs to nobody now.
  auto stillCurrent = [&](const stored& record) { return record.Token == bearer; };
  Error last;
  for (int attempt = 0; attempt < timings_.attempts; ++attempt) {
    if (attempt > 0 && !life_.sleepFor(timings_.pause)) break;
    Reply reply = api_->Xray(life_, bearer, chosen);
    if (reply) {
      Table answer = tableOf(reply);
      hub_.update([&](State& state, const stored& record) {
        if (!stillCurrent(record)) return;
        takeList(state, answer);
        state.ServersEr.clear();
      });
      return {};
    }
    last = *reply.error;
    if (serverLoadIsFinal(errorCode(last)) || life_.done()) break;
  }
  hub_.update([&](State& state, const stored& record) {
    if (stillCurrent(record)) state.ServersEr = errorCode(last);
  });
  return fail(last);
}

void ServerList::apply(const Table& answer) {
  hub_.update([&](State& state, stored&) { takeList(state, answer); });
}

bool ServerList::select(const std::string& id) {
  bool connected = false;
  bool taken = hub_.updateAndSaveIf([&](State& state, stored& record) {
    if (state.Phase == "connecting") return false;
    state.ServerID = id;
    record.ServerID = id;
    connected = state.Phase == "connected";
    return true;
  });
  if (taken) hub_.emit();
  return connected;
}

}  // namespace mirtal
