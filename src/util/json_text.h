#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace mirtal {

// Writes a value as compact JSON on one line. Text that is not UTF-8 is replaced rather than
// failing the whole value: what goes out comes from the service or the system as it was.
std::string compactJson(const nlohmann::json& value);
std::string compactJson(const nlohmann::ordered_json& value);

// A JSON value already written as compact text (one line), so that what was written once,
// such as a long list kept with its text, travels on without being built and written again.
struct JsonText {
  std::string text;
  friend bool operator==(const JsonText&, const JsonText&) = default;
};

inline JsonText toJsonText(const nlohmann::json& value) { return {compactJson(value)}; }

}  // namespace mirtal
