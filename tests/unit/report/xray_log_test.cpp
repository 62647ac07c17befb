#include "report/xray_log.h"

#include <gtest/gtest.h>

namespace mirtal {
namespace {

TEST(SummarizeXrayLog, CountsAccessLinesByRouteAndCopiesTheRest) {
  struct Case {
    const char* name;
    std::string log;
    std::string text;
    std::map<std::string, std::int64_t> routes;
  };
  const Case cases[] = {
      {"xray's access lines count for their route and are never copied",
       "2025/03/01 10:00:00 [Info] core started\n"
       "2025/03/01 10:00:01 from 127.0.0.1:50000 accepted tcp:mail.example.org:443 [socks-in -> proxy]\n"
       "2025/03/01 10:00:02 from 127.0.0.1:50001 accepted udp:8.8.8.8:53 [socks-in -> direct]\n"
       "2025/03/01 10:00:03 from 127.0.0.1:50002 accepted tcp:bank.example.com:443 [http-in -> proxy]\n"
       "2025/03/01 10:00:04 [Warning] failed to handler mux client connection\n",
       "2025/03/01 10:00:00 [Info] core started\n"
       "2025/03/01 10:00:04 [Warning] failed to handler mux client connection\n",
       {{"proxy", 2}, {"direct", 1}}},
      {"v2ray's access lines name no inbound: dropped, not counted",
       "2025/03/01 10:00:01 127.0.0.1:50000 accepted tcp:mail.example.org:443 [proxy]\nkept\n", "kept\n", {}},
      {"an arrow without a closing bracket is dropped, not counted",
       "x accepted tcp:a.example:443 [in -> proxy\n", "", {}},
      {"a last line without a line feed gets one; empty lines stay",
       "first\n\nlast", "first\n\nlast\n", {}},
      {"an empty log stays empty", "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto summary = summarizeXrayLog(c.log);
    EXPECT_EQ(summary.text, c.text);
    EXPECT_EQ(summary.routes, c.routes);
  }
}

}  // namespace
}  // namespace mirtal
