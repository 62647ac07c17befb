#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace mirtal {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The SHA-256 digest of the bytes, from the system's own implementation.
Sha256Digest sha256(std::string_view bytes);

}  // namespace mirtal
