#pragma once

// Windows speaks UTF-16; the rest of the client speaks UTF-8. These are the one crossing
// between the two, and the one way Windows error numbers become text. A path made from UTF-8
// goes through toWide: std::filesystem reads narrow text byte by byte on Windows, which turns
// every non-ASCII name into another one.

#include <windows.h>

#include <string>
#include <string_view>

#include "util/error.h"

namespace mirtal {

// Fails on bytes that are not UTF-8 and on a null character, which no Windows text can hold.
Result<std::wstring> toWide(std::string_view utf8);
// Fails on a lone surrogate, which has no UTF-8 form.
Result<std::string> toUtf8(std::wstring_view wide);

// The system's message for an error number, on one line, with the number itself.
std::string windowsErrorText(DWORD code);

}  // namespace mirtal
