#pragma once

#include <optional>
#include <string>

namespace mirtal::testing {

// Sets a variable of this process's environment, or removes it (nullopt), for getenv and for
// the children started later. Windows keeps no empty variables: an empty value removes it.
void setEnvironmentVariable(const std::string& name, const std::optional<std::string>& value);

}  // namespace mirtal::testing
