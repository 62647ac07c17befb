#pragma once

#include <string>

#include "api/api.h"

namespace mirtal {

// The text under a key of a service answer; empty when missing or not a string.
inline std::string stringKey(const Table& table, const char* key) {
  if (!table.is_object()) return {};
  auto it = table.find(key);
  return it != table.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The table of an answer, empty when there was none.
inline Table tableOf(const Reply& reply) { return reply.table.value_or(Table::object()); }

}  // namespace mirtal
