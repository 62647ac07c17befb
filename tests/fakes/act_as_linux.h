#pragma once

#include <sys/types.h>
#include <unistd.h>

namespace mirtal::testing {

// Acts as uid for the whole process, every thread included; root keeps the way back.
inline bool actAs(uid_t uid) { return ::setresuid(uid, uid, 0) == 0; }

}  // namespace mirtal::testing
