#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "state/service_list.h"
#include "util/json_text.h"

namespace mirtal {

// The snapshot the page renders. Service data stays as the service sent it.
struct State {
  bool Ready = false;
  bool LoggedIn = false;
  nlohmann::json Session;               // object or null
  ServiceList Servers;                  // null when empty
  std::string ServerID;
  std::string ConnectedServerID;        // left out when empty
  std::string Phase = "idle";
  std::string Error;
  std::string Version;
  std::string Site;                     // the host name of the service's web site, for messages
  nlohmann::json Update;                // object or null
  nlohmann::json Exit;                  // object or null
  std::string ExitCheck;
  bool HasConnected = false;
  bool BrowserOn = false;
  std::string LoginVia;
  std::string ServersEr;
  ServiceList Notices;                  // null when empty
  long long Unread = 0;
  std::string Mode = "tun";
  std::string Via;
  bool OfferProxy = false;
  std::vector<nlohmann::json> Conflicts;   // null when empty
  std::vector<std::string> BlockingApps;   // left out when empty
  bool Unloading = false;                  // left out when false
  std::vector<std::string> AntivirusHints; // left out when empty
};

// The snapshot as the page reads it. The two long lists are spliced in as the text they were
// written to when they last changed.
JsonText encodeState(const State& s);

}  // namespace mirtal
