#pragma once

// Windows speaks UTF-16; the rest of the client speaks UTF-8. These cross between the two and
// refuse what has no form on the other side, rather than changing it. A path named in UTF-8 is
// made with pathFromUtf8 (util/utf8.h).

#include <windows.h>

#include <string>
#include <string_view>

#include "util/error.h"

namespace mirtal {

// Fails on bytes that are not UTF-8 and on a null character, which no Windows text can hold.
Result<std::wstring> wideFromUtf8(std::string_view utf8);
// Fails on a lone surrogate, which has no UTF-8 form.
Result<std::string> utf8FromWide(std::wstring_view wide);

// The system's message for an error number, on one line, with the number itself.
std::string windowsErrorText(DWORD code);

}  // namespace mirtal
