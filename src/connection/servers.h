#pragma once

#include <string>
#include <vector>

#include "api/api.h"

namespace mirtal {

// The objects of a configuration answer's "servers", in order; empty when it is not a list.
std::vector<Table> serverEntries(const Table& answer);

// A failed load with one of these codes is not retried: another try cannot help.
bool serverLoadIsFinal(const std::string& code);

}  // namespace mirtal
