#include "util/jsonread.h"

namespace mirtal {

namespace {
struct TooDeep {};
}  // namespace

std::optional<nlohmann::json> readJson(std::string_view text, int maxDepth) {
  // A container that opens at depth d (the number of containers around it) is the d+1-th level.
  auto limitDepth = [maxDepth](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    using Event = nlohmann::json::parse_event_t;
    if ((event == Event::object_start || event == Event::array_start) && depth >= maxDepth) throw TooDeep{};
    return true;
  };
  try {
    return nlohmann::json::parse(text, limitDepth);
  } catch (const TooDeep&) {
    return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace mirtal
