#pragma once

#include <cstddef>
#include <string>

#include "report/commands.h"

namespace mirtal::testing {

// Commands of this system for the report's tests.
// Prints `bytes` letters "x", then the marker and a line feed, and ends well.
ReportCommand printingThenMarker(std::size_t bytes, const std::string& marker);
// Prints the text and a line feed, then ends with the exit code.
ReportCommand printingThenExit(const std::string& text, int code);
// Prints the text and a line feed, then never ends by itself.
ReportCommand printingThenHanging(const std::string& text);

}  // namespace mirtal::testing
