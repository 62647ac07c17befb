#include "platform/browser.h"

#include <gtest/gtest.h>

namespace mirtal {
namespace {

// The shell's "open" runs a file it is given: no form of a file path may reach it.
TEST(OpenInBrowser, NeverHandsAFileToTheShell) {
  struct Case {
    const char* address;
    const char* refusal;
  };
  const Case cases[] = {
      {"C:/Windows/System32/calc.exe", "bad_url: file path"},
      {"c:calc.exe", "bad_url: file path"},
      {"file:///C:/Windows/System32/calc.exe", "bad_url: file path"},
      {"FILE://server/share/x.exe", "bad_url: file path"},
      {"\\\\server\\share\\x.exe", "bad_url: shell metacharacter"},
      {"calc.exe", "bad_url: no scheme"},
  };
  for (const auto& c : cases) {
    auto r = openInBrowser(c.address);
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.error().text(), c.refusal) << c.address;
  }
}

}  // namespace
}  // namespace mirtal
