#include "util/web_address.h"

#include <gtest/gtest.h>

namespace mirtal {
namespace {

TEST(WebAddress, SplitsWhatARequestNeeds) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    int port;
    const char* target;
    const char* authority;
  } cases[] = {
      {"https://api.mirtalvpn.com/app/v1/session", "https", "api.mirtalvpn.com", 443, "/app/v1/session",
       "api.mirtalvpn.com"},
      {"HTTP://Example.COM", "http", "example.com", 80, "/", "example.com"},
      {"http://127.0.0.1:8443?x=1#part", "http", "127.0.0.1", 8443, "/?x=1", "127.0.0.1:8443"},
      {"https://[::1]:9000/a/b?c", "https", "::1", 9000, "/a/b?c", "[::1]:9000"},
      {"https://[::1]/", "https", "::1", 443, "/", "[::1]"},
      {"https://example.com:/x", "https", "example.com", 443, "/x", "example.com"},
      {"https://пример.рф/путь", "https", "пример.рф", 443, "/путь", "пример.рф"},
  };
  for (const auto& c : cases) {
    auto address = parseWebAddress(c.text);
    ASSERT_TRUE(address) << c.text << ": " << address.error().text();
    EXPECT_EQ(address->scheme, c.scheme) << c.text;
    EXPECT_EQ(address->host, c.host) << c.text;
    EXPECT_EQ(address->port, c.port) << c.text;
    EXPECT_EQ(address->target, c.target) << c.text;
    EXPECT_EQ(address->authority(), c.authority) << c.text;
  }
  auto withUser = parseWebAddress("http://127.0.0.1:8443@evil.example/");
  ASSERT_TRUE(withUser);
  EXPECT_EQ(withUser->host, "evil.example");
  EXPECT_EQ(withUser->userinfo, "127.0.0.1:8443");
  EXPECT_EQ(withUser->origin(), "http://evil.example:80");
}

TEST(WebAddress, RefusesWhatIsNoWebAddress) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"example.com/x", "bad_url: does not parse"},
      {"ftp://example.com/", "bad_url: not a web address"},
      {"https://", "bad_url: does not parse"},
      {"https://:443/", "bad_url: does not parse"},
      {"https://a b/", "bad_url: space or control character"},
      {"https://a.com/\r\nX-Evil: 1", "bad_url: space or control character"},
      {"https://a.com:0/", "bad_url: bad port"},
      {"https://a.com:65536/", "bad_url: bad port"},
      {"https://a.com:44x/", "bad_url: bad port"},
      {"https://[::1/", "bad_url: unclosed IPv6 address"},
      {"https://[example.com]/", "bad_url: bad IPv6 address"},
      {"https://[::1]x/", "bad_url: does not parse"},
      {"https://a%2Fb.com/", "bad_url: bad host"},
  };
  for (const auto& c : cases) {
    auto address = parseWebAddress(c.text);
    ASSERT_FALSE(address) << c.text;
    EXPECT_EQ(address.error().text(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace mirtal
