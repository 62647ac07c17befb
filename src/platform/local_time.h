#pragma once

#include <chrono>

namespace mirtal {

// How far the computer's local time is ahead of UTC at that moment (negative west of
// Greenwich), by the system's time zone rules; zero when the system cannot tell.
std::chrono::seconds localOffsetAt(std::chrono::system_clock::time_point moment);

}  // namespace mirtal
