#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace mirtal {

// A core's log made fit for the report: its access lines (one per accepted connection, naming
// the sites the user visited) are not copied but counted by the route that took them.
struct XrayLogSummary {
  std::string text;                            // every other line, each ending in a line feed
  std::map<std::string, std::int64_t> routes;  // route or outbound name → accepted connections
};

// An access line ("... accepted ... [inbound -> route]") counts one for its route; one without
// " -> " or a "]" after it (v2ray writes "[route]" alone) is dropped uncounted.
XrayLogSummary summarizeXrayLog(std::string_view log);

}  // namespace mirtal
