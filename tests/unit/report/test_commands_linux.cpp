#include "unit/report/test_commands.h"

namespace mirtal::testing {

namespace {

ReportCommand sh(const std::string& script) { return {"/bin/sh", {"-c", script}}; }

}  // namespace

ReportCommand printingThenMarker(std::size_t bytes, const std::string& marker) {
  return sh("head -c " + std::to_string(bytes) + " /dev/zero | tr '\\000' x; echo " + marker);
}

ReportCommand printingThenExit(const std::string& text, int code) {
  return sh("echo " + text + "; exit " + std::to_string(code));
}

// exec, so that the kill reaches the sleeper itself and nothing keeps the output open.
ReportCommand printingThenHanging(const std::string& text) { return sh("echo " + text + "; exec sleep 600"); }

}  // namespace mirtal::testing
