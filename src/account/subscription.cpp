#include "account/subscription.h"

namespace mirtal {

std::string subscriptionKey(const Table& session) {
  if (!session.is_object()) return "";
  auto it = session.find("subscription");
  if (it == session.end() || !it->is_object()) return "";
  Table key = Table::array();
  for (const char* name : {"expires_at", "tariff_title", "device_limit"}) {
    auto value = it->find(name);
    key.push_back(value == it->end() ? Table(nullptr) : *value);
  }
  return key.dump();
}

}  // namespace mirtal
