#pragma once

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace mirtal {

// Typed reads of the update's JSON records: a key that is missing or null leaves the field as
// it is; a value of another type, or a number out of the field's range, is an error (false).

inline bool readStringField(const nlohmann::json& object, const char* key, std::string& into) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  into = it->get<std::string>();
  return true;
}

template <class Integer>
bool readIntegerField(const nlohmann::json& object, const char* key, Integer& into) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<Integer>::max())) return false;
    into = static_cast<Integer>(value);
    return true;
  }
  if (!it->is_number_integer()) return false;
  const auto value = it->get<std::int64_t>();
  if (value < std::numeric_limits<Integer>::min() || value > std::numeric_limits<Integer>::max())
    return false;
  into = static_cast<Integer>(value);
  return true;
}

}  // namespace mirtal
