#include "unit/report/test_commands.h"

namespace mirtal::testing {

// The test child (tests/fakes/child_program) doing the steps given.
ReportCommand printingThenMarker(std::size_t bytes, const std::string& marker) {
  return {MIRTAL_TEST_CHILD, {"bytes", std::to_string(bytes), "out", marker}};
}

ReportCommand printingThenExit(const std::string& text, int code) {
  return {MIRTAL_TEST_CHILD, {"out", text, "exit", std::to_string(code)}};
}

ReportCommand printingThenHanging(const std::string& text) { return {MIRTAL_TEST_CHILD, {"out", text, "sleep"}}; }

}  // namespace mirtal::testing
