#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace mirtal {

// Protects a secret at rest for the current user (Windows: DPAPI; Linux: AES-256-GCM under a
// per-user random key kept outside the data folder). The result is printable text. A key file
// that is damaged is set aside (Linux: "token.key.damaged") and replaced by a new key: what it
// protected could not be opened any more anyway.
Result<std::string> protectSecret(std::string_view plain);

// The secret inside protected text. nullopt when the text is not protected data at all (a plain
// value from an older file); an error when it is protected data that cannot be opened.
Result<std::optional<std::string>> unprotectSecret(std::string_view stored);

}  // namespace mirtal
