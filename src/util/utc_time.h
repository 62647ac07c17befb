#pragma once

#include <chrono>
#include <string>

namespace mirtal {

// The moment as files and reports write it: UTC, RFC 3339, whole seconds and "Z",
// for example 2025-03-01T10:20:30Z.
std::string utcText(std::chrono::system_clock::time_point moment);

// The moment in a local time that is offset ahead of UTC, RFC 3339 with whole seconds, for
// example 2025-03-01T13:20:30+03:00 ("Z" when the offset is zero).
std::string localText(std::chrono::system_clock::time_point moment, std::chrono::seconds offset);

}  // namespace mirtal
