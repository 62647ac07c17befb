#pragma once

#include <chrono>
#include <string>

namespace mirtal {

// The time in UTC as RFC 3339 with whole seconds and "Z", such as 2025-01-31T09:05:00Z.
std::string utcTimestamp(std::chrono::system_clock::time_point at);

}  // namespace mirtal
