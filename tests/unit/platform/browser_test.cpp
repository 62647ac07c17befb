#include "platform/browser.h"

#include <gtest/gtest.h>

namespace mirtal {
namespace {

TEST(CheckAddressForm, AcceptsWellFormedAddresses) {
  for (const char* address : {"https://mirtalvpn.com/pay?tariff=90&method=card", "http://127.0.0.1:8443/login/confirm",
                              "tg://resolve?domain=mirtal_bot", "mailto:support@mirtalvpn.com",
                              "https://пример.рф/путь"}) {
    EXPECT_TRUE(checkAddressForm(address)) << address;
  }
}

TEST(CheckAddressForm, RefusesEveryUnsafeForm) {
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
    auto r = checkAddressForm(c.address);
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.error().text(), std::string("bad_url: ") + c.why) << c.address;
  }
}

// What the page may open: https anywhere, http only on the site's own origin, and otherwise
// only the schemes named (here the support link's tg); "" means allowed.
TEST(CheckOpenableAddress, AllowsOnlyTheListedKinds) {
  const OpenableAddresses allowed{.httpOrigin = "http://127.0.0.1:8443", .schemes = {"tg"}};
  struct Case {
    const char* address;
    const char* refusal;
  };
  const Case cases[] = {
      {"https://mirtalvpn.com/pay?tariff=90&method=card", ""},
      {"https://пример.рф/путь", ""},
      {"http://127.0.0.1:8443/login/confirm", ""},
      {"HTTP://127.0.0.1:8443/x", ""},
      {"tg://resolve?domain=mirtal_bot", ""},
      {"TG://resolve?domain=mirtal_bot", ""},
      {"http://127.0.0.1:8444/login", "bad_url: http only on the site"},
      {"http://127.0.0.1/login", "bad_url: http only on the site"},
      {"http://127.0.0.1:8443@evil.example/", "bad_url: http only on the site"},
      {"http://evil.example/", "bad_url: http only on the site"},
      {"javascript:alert(1)", "bad_url: scheme javascript"},
      {"JavaScript:alert(1)", "bad_url: scheme javascript"},
      {"vbscript:msgbox", "bad_url: scheme vbscript"},
      {"data:text/html,hi", "bad_url: scheme data"},
      {"file:///etc/passwd", "bad_url: scheme file"},
      {"ftp://host/file", "bad_url: scheme ftp"},
      {"mailto:support@mirtalvpn.com", "bad_url: scheme mailto"},
      {"ms-settings:network", "bad_url: scheme ms-settings"},
      {"https://a.com/`id`", "bad_url: shell metacharacter"},
  };
  for (const auto& c : cases) {
    auto r = checkOpenableAddress(c.address, allowed);
    EXPECT_EQ(r ? "" : r.error().text(), c.refusal) << c.address;
  }
  // Without a site origin nothing goes over plain http.
  EXPECT_FALSE(checkOpenableAddress("http://127.0.0.1:8443/x", OpenableAddresses{}));
}

}  // namespace
}  // namespace mirtal
