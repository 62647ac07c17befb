#include "conflicts/conflicts.h"

#include <nlohmann/json.hpp>
#include <set>

#include "platform/processes.h"
#include "util/jsonread.h"
#include "util/text.h"

namespace mirtal {

namespace {

const std::vector<conflictRule> kConflictTable = {
    {"zapret",
     "dpi",
     {"winws.exe", "winws2.exe", "nfqws.exe", "tpws.exe"},
     {"zapret", "winws1", "winws2", "WinDivert", "WinDivert14"}},
    {"GoodbyeDPI", "dpi", {"goodbyedpi.exe"}, {"GoodbyeDPI", "WinDivert", "WinDivert14"}},
    {"ByeDPI", "dpi", {"ciadpi.exe", "byedpi.exe"}, {}},
    {"SpoofDPI", "dpi", {"spoofdpi.exe"}, {}},
    {"Cloudflare WARP", "vpn", {"warp-svc.exe", "Cloudflare WARP.exe"}, {"CloudflareWARP"}},
    {"Happ", "vpn", {"Happ.exe"}, {}},
    {"v2rayN", "vpn", {"v2rayN.exe"}, {}},
    {"Nekoray", "vpn", {"nekoray.exe", "nekobox.exe"}, {}},
    {"Hiddify", "vpn", {"Hiddify.exe", "HiddifyCli.exe"}, {}},
    {"AmneziaVPN", "vpn", {"AmneziaVPN.exe"}, {}},
    {"Outline", "vpn", {"Outline.exe"}, {}},
    {"Kaspersky", "av", {"avp.exe", "avpui.exe"}, {}},
    {"ESET NOD32", "av", {"ekrn.exe", "egui.exe"}, {}},
    {"Avast / AVG", "av", {"AvastSvc.exe", "aswEngSrv.exe", "AVGSvc.exe"}, {}},
    {"Bitdefender", "av", {"bdservicehost.exe", "bdagent.exe"}, {}},
    {"Dr.Web", "av", {"dwengine.exe", "dwnetfilter.exe"}, {}},
    {"Norton", "av", {"NortonSecurity.exe"}, {}},
    {"McAfee", "av", {"mcshield.exe", "mfemms.exe"}, {}},
    {"Malwarebytes", "av", {"MBAMService.exe"}, {}},
    {"Comodo", "av", {"cmdagent.exe", "cfp.exe"}, {}},
    {"ZoneAlarm", "av", {"vsmon.exe"}, {}},
    {"FortiClient", "av", {"fmon.exe", "FortiTray.exe"}, {}},
    {"Sophos", "av", {"SAVService.exe"}, {}},
};

std::set<std::string> lowerSet(const std::vector<std::string>& names) {
  std::set<std::string> set;
  for (const auto& name : names) set.insert(toLowerAscii(name));
  return set;
}

template <class Names>
bool anyIn(const Names& names, const std::set<std::string>& set, bool skipDrivers) {
  for (std::string_view name : names) {
    if (skipDrivers && isDiversionDriver(name)) continue;
    if (set.contains(toLowerAscii(name))) return true;
  }
  return false;
}

// The table's services that are in any state but stopped.
std::vector<std::string> activeServices(ServiceManager& manager) {
  std::vector<std::string> active;
  for (const auto& rule : kConflictTable) {
    for (std::string_view name : rule.Services) {
      if (isDiversionDriver(name)) continue;
      auto state = manager.query(std::string(name));
      if (state && *state != ServiceState::missing && *state != ServiceState::stopped)
        active.emplace_back(name);
    }
  }
  return active;
}

}  // namespace

nlohmann::ordered_json toJson(const Conflict& conflict) { return {{"label", conflict.Label}, {"kind", conflict.Kind}}; }

void to_json(nlohmann::json& out, const Conflict& conflict) { out = toJson(conflict); }

void from_json(const nlohmann::json& in, Conflict& conflict) {
  conflict = {.Label = stringAt(in, "label"), .Kind = stringAt(in, "kind")};
}

std::span<const conflictRule> conflictTable() { return kConflictTable; }

bool isDiversionDriver(std::string_view serviceName) { return serviceName.starts_with("WinDivert"); }

std::vector<std::string> runningProcesses() {
  std::vector<std::string> names;
  if (auto processes = processSnapshot()) {
    names.reserve(processes->size());
    for (auto& process : *processes) names.push_back(std::move(process.name));
  }
  return names;
}

std::vector<Conflict> matchConflicts(const std::vector<std::string>& processes,
                                     const std::vector<std::string>& services) {
  const auto processSet = lowerSet(processes);
  const auto serviceSet = lowerSet(services);
  std::vector<Conflict> found;
  for (const auto& rule : kConflictTable) {
    if (anyIn(rule.Processes, processSet, false) || anyIn(rule.Services, serviceSet, true))
      found.push_back({std::string(rule.Label), std::string(rule.Kind)});
  }
  return found;
}

std::vector<Conflict> scanConflicts(const ServiceManagerOpener& openServices) {
  std::vector<std::string> services;
  if (auto manager = openServices(ServiceAccess::query)) services = activeServices(**manager);
  return matchConflicts(runningProcesses(), services);
}

}  // namespace mirtal
