#include "platform/browser.h"

#include "platform/process.h"

namespace mirtal {

Status openInBrowser(const std::string& address) {
  if (auto ok = checkAddressForm(address); !ok) return ok;
  // setsid -f leaves the opener to the system: a browser that xdg-open keeps in the
  // foreground neither blocks the caller nor becomes our zombie. No shell is involved.
  auto run = runCommand({"setsid", {"-f", "xdg-open", address}, {}, {}, {}}, Context().withTimeout(std::chrono::seconds(10)));
  if (!run) return fail("open_url: " + run.error().text());
  if (!run->status.success()) return fail("open_url: " + run->status.text());
  return {};
}

}  // namespace mirtal
