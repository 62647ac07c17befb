#include <cstdlib>

#include "fakes/scoped_env.h"

namespace mirtal::testing {

// The C runtime's calls change its own copy, which getenv reads, and the process's block,
// which child processes inherit. An empty value removes the variable.
void setEnvironmentVariable(const std::string& name, const std::string& value) {
  _putenv_s(name.c_str(), value.c_str());
}

void unsetEnvironmentVariable(const std::string& name) { _putenv_s(name.c_str(), ""); }

}  // namespace mirtal::testing
