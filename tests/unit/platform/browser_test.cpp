#include "platform/browser.h"

#include <gtest/gtest.h>

namespace mirtal {
namespace {

TEST(CheckOpenableAddress, AcceptsWhatTheServiceLinksTo) {
  for (const char* address : {"https://mirtalvpn.com/pay?tariff=90&method=card", "http://127.0.0.1:8443/login/confirm",
                              "tg://resolve?domain=mirtal_bot", "mailto:support@mirtalvpn.com",
                              "https://пример.рф/путь"}) {
    EXPECT_TRUE(checkOpenableAddress(address)) << address;
  }
}

TEST(CheckOpenableAddress, RefusesEveryUnsafeForm) {
  struct Case {
    std::string address;
    const char* why;
  };
  const Case cases[] = {
      {"", "no scheme"},
      {"mirtalvpn.com/pay", "no scheme"},
      {"1http://a.com", "does not parse"},
      {"https://a.com/%zz", "does not parse"},
      {"://x", "does not parse"},
      {"javascript:alert(1)", "scheme javascript"},
      {"JavaScript:alert(1)", "scheme javascript"},
      {"data:text/html,hi", "scheme data"},
      {"file:///etc/passwd", "scheme file"},
      {"ftp://host/file", "scheme ftp"},
      {"https://", "does not parse"},
      {"https://:443/path", "does not parse"},
      {std::string("https://a.com/\0x", 16), "null byte"},
      {"https://a.com/\x01", "control character"},
      {"https://a.com/\x7f", "control character"},
      {"https://a.com/\xc2\x85", "control character"},
      {"https://a.com/`id`", "shell metacharacter"},
      {"https://a.com/|x", "shell metacharacter"},
      {"https://a.com/ x", "shell metacharacter"},
      {"https://a.com/\xe2\x80\x8b", "invisible space"},
      {"https://a.com/\xc2\xa0", "invisible space"},
      {"https://a.com/\xef\xbb\xbf", "invisible space"},
      {"https://a.com/\xff", "not UTF-8"},
      {"https://a.com/\xe2\x80", "not UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = checkOpenableAddress(c.address);
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.error().text(), std::string("bad_url: ") + c.why) << c.address;
  }
}

}  // namespace
}  // namespace mirtal
