#include "platform/browser.h"

#include <windows.h>

#include "platform/shell_execute_windows.h"
#include "platform/wide_windows.h"

namespace mirtal {

Status openInBrowser(const std::string& address) {
  if (auto ok = checkAddressForm(address); !ok) return ok;
  // The shell's "open" runs a file it is given: a drive letter reads as a one-letter scheme
  // ("C:/Windows/..."), and a file address names a file outright.
  std::string scheme = *addressScheme(address);
  if (scheme.size() == 1 || scheme == "file") return fail("bad_url: file path");
  auto wideAddress = wideFromUtf8(address);
  if (!wideAddress) return fail("bad_url: " + wideAddress.error().text());
  auto opened = shellExecute({L"open", std::move(*wideAddress), {}, SW_SHOWNORMAL});
  if (!opened) return fail("open_url: " + opened.error().text());
  return {};
}

}  // namespace mirtal
