#include "state/state.h"

namespace mirtal {

using nlohmann::json;

namespace {

json listOrNull(const std::vector<json>& items) { return items.empty() ? json(nullptr) : json(items); }
json objectOrNull(const json& value) { return value.is_object() && !value.empty() ? value : json(nullptr); }

}  // namespace

JsonText encodeState(const State& s) {
  json j{
      {"ready", s.Ready},
      {"logged_in", s.LoggedIn},
      {"session", objectOrNull(s.Session)},
      {"server_id", s.ServerID},
      {"phase", s.Phase},
      {"error", s.Error},
      {"version", s.Version},
      {"site", s.Site},
      {"update", objectOrNull(s.Update)},
      {"exit", objectOrNull(s.Exit)},
      {"exit_check", s.ExitCheck},
      {"has_connected", s.HasConnected},
      {"browser_login", s.BrowserOn},
      {"login_via", s.LoginVia},
      {"servers_error", s.ServersEr},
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
  std::string text = compactJson(j);
  text.pop_back();  // the closing brace; the object has keys, so the lists follow a comma
  text.append(",\"notices\":").append(s.Notices.text());
  text.append(",\"servers\":").append(s.Servers.text());
  text.push_back('}');
  return {std::move(text)};
}

}  // namespace mirtal
