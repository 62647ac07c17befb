#pragma once

#include <string>

#include "api/api.h"
#include "util/jsonread.h"

namespace mirtal {

// The table of an answer, empty when there was none.
inline Table tableOf(const Reply& reply) { return reply.table.value_or(Table::object()); }

}  // namespace mirtal
