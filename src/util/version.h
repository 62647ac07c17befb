#pragma once

namespace mirtal {

// This build's version: the name people read and the code that updates compare. The build
// gives both to one source file only, so that another build of the same program with a higher
// code differs from this one in that file alone.
const char* versionName();
int versionCode();

}  // namespace mirtal
