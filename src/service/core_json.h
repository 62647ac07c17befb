#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/error.h"

namespace mirtal {

// The proxy core matches configuration keys to its fields without regard to case, by Unicode
// simple case folding, and a key that comes twice sets its field twice, the later one winning.
// The service must judge a configuration exactly as the core will read it.

// The name under which the core looks a key up: every field name of the core is ASCII, and the
// only characters outside ASCII that fold onto ASCII letters are the long s (U+017F, "s") and
// the Kelvin sign (U+212A, "k"); everything else stays as it is.
std::string foldCoreKey(std::string_view key);

// Deeper than any configuration the service serves, and shallow enough that walking or
// writing the value can never exhaust a thread's stack.
inline constexpr int kMaxCoreConfigDepth = 128;

// Parses a configuration for the core. Refused ("bad_config: " and the reason): text that is
// not well-formed UTF-8 JSON, nesting deeper than kMaxCoreConfigDepth, and an object holding
// two keys that the core would take for the same one.
Result<nlohmann::json> readCoreConfig(std::string_view text);

}  // namespace mirtal
