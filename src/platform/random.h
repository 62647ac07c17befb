#pragma once

#include <span>

#include "util/error.h"

namespace mirtal {

// Fills the bytes from the system's cryptographically secure source. Unlike a TLS library's
// own generator, it costs no set-up in the process: the first bytes are as cheap as the next.
Status fillSecureRandom(std::span<unsigned char> bytes);

}  // namespace mirtal
