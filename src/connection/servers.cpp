#include "connection/servers.h"

#include <algorithm>
#include <array>

namespace mirtal {

std::vector<Table> serverEntries(const Table& answer) {
  std::vector<Table> entries;
  auto it = answer.find("servers");
  if (it == answer.end() || !it->is_array()) return entries;
  for (const auto& entry : *it)
    if (entry.is_object()) entries.push_back(entry);
  return entries;
}

std::optional<std::string> defaultServerId(const Table& answer) {
  auto it = answer.find("server");
  if (it == answer.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool isFinalServersError(std::string_view code) {
  static constexpr std::array<std::string_view, 4> kFinal = {"no_subscription", "no_session", "device_limit",
                                                             "trial_traffic_exhausted"};
  return std::find(kFinal.begin(), kFinal.end(), code) != kFinal.end();
}

Reply fetchServers(const API& api, std::string_view token, std::string_view serverId,
                   const std::function<bool(std::chrono::milliseconds)>& wait, ServersTiming timing) {
  Reply reply;
  for (int attempt = 0; attempt < timing.attempts; ++attempt) {
    if (attempt > 0 && !wait(timing.pause)) break;
    reply = api.Xray(Context(), token, serverId);
    if (!reply.error || isFinalServersError(errorCode(*reply.error))) break;
  }
  return reply;
}

}  // namespace mirtal
