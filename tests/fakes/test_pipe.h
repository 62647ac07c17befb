#pragma once

#include <string>
#include <string_view>

namespace mirtal::testing {

// A control endpoint name of the test's own, unused by anyone else in this run (Linux: a
// socket path in a private folder removed at exit; Windows: a named pipe name).
std::string testPipeName(std::string_view stem);

}  // namespace mirtal::testing
