#pragma once

// Windows hands a child one command line, which the child splits into arguments itself;
// almost every program splits it as the C runtime and CommandLineToArgvW do.

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace mirtal {

// The argument written so that the C runtime's rules give it back unchanged: plain when it
// holds no blank or quote, else quoted, with the backslashes before a quote (and before the
// closing quote) doubled and each quote escaped.
std::wstring quotedArgument(std::wstring_view argument);

// The arguments (UTF-8), each quoted as needed, separated by spaces; an argument that is not
// UTF-8 text or holds a null character is an error, never a changed argument.
Result<std::wstring> argumentLine(const std::vector<std::string>& args);

// The program (quoted: a path holds no quote, and the first word is read without escapes)
// followed by the argument line.
Result<std::wstring> commandLine(std::wstring_view program, const std::vector<std::string>& args);

}  // namespace mirtal
