#include "state/state.h"

namespace mirtal {

using nlohmann::json;

namespace {

json listOrNull(const std::vector<json>& items) { return items.empty() ? json(nullptr) : json(items); }
json objectOrNull(const json& value) { return value.is_object() && !value.empty() ? value : json(nullptr); }

}  // namespace

void to_json(json& j, const State& s) {
  j = json{
      {"ready", s.Ready},
      {"logged_in", s.LoggedIn},
      {"session", objectOrNull(s.Session)},
      {"servers", listOrNull(s.Servers)},
      {"server_id", s.ServerID},
      {"phase", s.Phase},
      {"error", s.Error},
      {"version", s.Version},
      {"update", objectOrNull(s.Update)},
      {"exit", objectOrNull(s.Exit)},
      {"exit_check", s.ExitCheck},
      {"has_connected", s.HasConnected},
      {"browser_login", s.BrowserOn},
      {"login_via", s.LoginVia},
      {"servers_error", s.ServersEr},
      {"notices", listOrNull(s.Notices)},
      {"unread", s.Unread},
      {"mode", s.Mode},
      {"via", s.Via},
      {"offer_proxy", s.OfferProxy},
      {"conflicts", listOrNull(s.Conflicts)},
  };
  if (!s.ConnectedServerID.empty()) j["connected_server_id"] = s.ConnectedServerID;
  if (!s.BlockingApps.empty()) j["blocking_apps"] = s.BlockingApps;
  if (s.Unloading) j["unloading_conflicts"] = true;
  if (!s.AntivirusHints.empty()) j["antivirus_hints"] = s.AntivirusHints;
}

}  // namespace mirtal
