#include "util/jsonread.h"

namespace mirtal {

namespace {
struct TooDeep {};
}  // namespace

std::optional<nlohmann::json> readJson(std::string_view text, int maxDepth) {
  auto limitDepth = [maxDepth](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    if (depth > maxDepth) throw TooDeep{};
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
