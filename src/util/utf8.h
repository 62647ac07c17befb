#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace mirtal {

// The text with every byte sequence that is not valid UTF-8 removed (a log cut at an arbitrary
// byte, or a program writing in a legacy code page, stays readable and valid for JSON).
std::string dropInvalidUtf8(std::string_view s);

// The path that UTF-8 text names (a registry value, a JSON string). std::filesystem reads plain
// char text in the C library's code page on Windows, which turns every non-ASCII name into
// another one; this never does. Bytes that are not UTF-8 are dropped, as above.
std::filesystem::path pathFromUtf8(std::string_view text);
// The path's name in UTF-8, whatever the system's own form of names.
std::string utf8FromPath(const std::filesystem::path& path);

}  // namespace mirtal
