#include <windows.h>

#include <atomic>

#include "fakes/test_pipe.h"

namespace mirtal::testing {

std::string testPipeName(std::string_view stem) {
  static std::atomic<int> counter = 0;
  return R"(\\.\pipe\mirtal-test-)" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++counter) +
         "-" + std::string(stem);
}

}  // namespace mirtal::testing
