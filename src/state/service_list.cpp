#include "state/service_list.h"

#include "util/json_text.h"

namespace mirtal {

ServiceList::ServiceList(std::vector<nlohmann::json> items) {
  if (items.empty()) return;
  std::string text = compactJson(nlohmann::json(items));
  written_ = std::make_shared<const Written>(Written{std::move(items), std::move(text)});
}

const ServiceList::Written& ServiceList::written() const {
  static const Written none{{}, "null"};
  return written_ ? *written_ : none;
}

const std::vector<nlohmann::json>& ServiceList::items() const { return written().items; }

const std::string& ServiceList::text() const { return written().text; }

}  // namespace mirtal
