#include "report/xray_log.h"

namespace mirtal {

namespace {

void countAccessLine(std::string_view line, std::map<std::string, std::int64_t>& routes) {
  constexpr std::string_view kArrow = " -> ";
  const auto arrow = line.find(kArrow);
  if (arrow == std::string_view::npos) return;
  const std::string_view rest = line.substr(arrow + kArrow.size());
  const auto close = rest.find(']');
  if (close == std::string_view::npos) return;
  ++routes[std::string(rest.substr(0, close))];
}

}  // namespace

XrayLogSummary summarizeXrayLog(std::string_view log) {
  XrayLogSummary summary;
  while (!log.empty()) {
    const auto end = log.find('\n');
    const std::string_view line = log.substr(0, end);
    log = end == std::string_view::npos ? std::string_view() : log.substr(end + 1);
    if (line.find(" accepted ") != std::string_view::npos) {
      countAccessLine(line, summary.routes);
      continue;
    }
    summary.text.append(line);
    summary.text += '\n';
  }
  return summary;
}

}  // namespace mirtal
