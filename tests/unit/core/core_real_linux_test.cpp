// The runner with the core this build embeds: on Linux, our launcher of Debian's v2ray.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/core.h"
#include "fakes/eventually.h"
#include "fakes/process_scan.h"
#include "fakes/temp_folder.h"
#include "platform/local_port.h"
#include "util/files.h"

namespace mirtal {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing::processesNaming;

TEST(CoreReal, EmbeddedCoreServesSocksUntilStopped) {
  testing::TempFolder folder;
  const fs::path& dir = folder.path();
  int port = listenLoopbackOnce(0).value();
  nlohmann::ordered_json config = {
      {"log", {{"loglevel", "warning"}}},
      {"inbounds",
       {{{"tag", "socks-in"},
         {"protocol", "socks"},
         {"listen", "127.0.0.1"},
         {"port", port},
         {"settings", {{"udp", false}}}}}},
      {"outbounds", {{{"tag", "direct"}, {"protocol", "freedom"}}}},
      // Reads the embedded domain lists, so a broken geosite.dat fails the start.
      {"routing",
       {{"rules", {{{"type", "field"}, {"domain", {"geosite:private"}}, {"outboundTag", "direct"}}}}}},
  };
  {
    Core core({.dir = dir});
    auto started = core.Start(config.dump(), port);
    ASSERT_TRUE(started) << started.error().text() << "\n" << core.LogTail(4096);
    EXPECT_TRUE(core.Running());
    EXPECT_TRUE(loopbackAccepts(port, 1s));
    EXPECT_TRUE(
        testing::eventually([&] { return core.LogTail(4096).find("started") != std::string::npos; }, 5s))
        << core.LogTail(4096);
    core.Stop();
    EXPECT_FALSE(core.Running());
  }
  EXPECT_FALSE(loopbackAccepts(port, 200ms));
  EXPECT_TRUE(processesNaming((dir / "config.json").string()).empty());

  // A configuration the core refuses: it ends at once and says why in its last line.
  config["routing"]["rules"][0]["domain"] = {"geosite:no-such-list"};
  Core core({.dir = dir});
  auto started = core.Start(config.dump(), port);
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().text().starts_with("core_failed: ")) << started.error().text();
  EXPECT_NE(started.error().text().find("no-such-list"), std::string::npos) << started.error().text();
  EXPECT_FALSE(core.Running());
}

}  // namespace
}  // namespace mirtal
