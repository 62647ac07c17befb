#include "platform/command_line_windows.h"

#include "platform/wide_windows.h"

namespace mirtal {

std::wstring quotedArgument(std::wstring_view argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos)
    return std::wstring(argument);
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

Result<std::wstring> argumentLine(const std::vector<std::string>& args) {
  std::wstring line;
  for (const auto& arg : args) {
    auto wide = wideFromUtf8(arg);
    if (!wide) return fail("argument: " + wide.error().text());
    if (!line.empty()) line += L' ';
    line += quotedArgument(*wide);
  }
  return line;
}

Result<std::wstring> commandLine(std::wstring_view program, const std::vector<std::string>& args) {
  auto arguments = argumentLine(args);
  if (!arguments) return arguments;
  std::wstring line = L"\"" + std::wstring(program) + L"\"";
  if (!arguments->empty()) line += L" " + *arguments;
  return line;
}

}  // namespace mirtal
