#pragma once

#include <chrono>
#include <string>

namespace mirtal {

// The moment as files and reports write it: UTC, RFC 3339, whole seconds and "Z",
// for example 2025-03-01T10:20:30Z.
std::string utcText(std::chrono::system_clock::time_point moment);

}  // namespace mirtal
