#pragma once

// Text across the Win32 boundary: our strings are UTF-8, the wide Win32 calls take UTF-16.

#include <windows.h>

#include <string>
#include <string_view>

namespace mirtal {

// Invalid sequences become U+FFFD in either direction.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The system's description of a Win32 error code, as one line.
std::string systemMessage(DWORD error);

}  // namespace mirtal
