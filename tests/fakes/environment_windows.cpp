#include <cstdlib>

#include "fakes/environment.h"

namespace mirtal::testing {

// The C library's copy, which getenv reads; it passes the change on to the process's own
// environment, which children get. An empty value removes the variable.
void setEnvironmentVariable(const std::string& name, const std::optional<std::string>& value) {
  ::_putenv_s(name.c_str(), value ? value->c_str() : "");
}

}  // namespace mirtal::testing
