#pragma once

#include <chrono>
#include <cstdint>

namespace mirtal {

// Whole milliseconds from start until now, on the steady clock.
inline std::int64_t millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace mirtal
