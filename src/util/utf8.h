#pragma once

#include <string>
#include <string_view>

namespace mirtal {

// The text with every byte sequence that is not valid UTF-8 removed (a log cut at an arbitrary
// byte, or a program writing in a legacy code page, stays readable and valid for JSON).
std::string dropInvalidUtf8(std::string_view s);

}  // namespace mirtal
