#include <gtest/gtest.h>

#include "fakes/app_fixture.h"
#include "platform/sha256.h"

namespace mirtal {
namespace {

namespace fs = std::filesystem;

class AppUpdateTest : public testing::AppFixture {};

// The whole way through App: the checker that boot starts finds build 25 on the site,
// downloads and verifies it, shows the ready banner with one toast, and "Обновить сейчас"
// restarts the client (no service here, a folder of the user's own: a plain restart).
TEST_F(AppUpdateTest, TheCheckerShowsTheReadyBannerAndApplyingRestartsTheClient) {
  const std::string build = "the build of version 25";
  std::string sum;
  for (const std::uint8_t byte : sha256(build)) {
    static constexpr char kHex[] = "0123456789abcdef";
    sum += kHex[byte >> 4];
    sum += kHex[byte & 0x0F];
  }
  service->script(0, "GET", "/files/MirtalVPN-25.exe",
                  devservice::repeated(devservice::answer(200, build, "application/octet-stream"), 0));
  const nlohmann::json manifest = {{"version_code", 25},
                                   {"version_name", "0.7.0"},
                                   {"url", service->origins()[0] + "/files/MirtalVPN-25.exe"},
                                   {"sha256", sum},
                                   {"size", build.size()}};
  service->script(0, "GET", "/win/latest.json",
                  devservice::repeated(devservice::answer(200, manifest.dump()), 0));

  const fs::path exe = dataDir() / "mirtalvpn";
  std::vector<std::pair<fs::path, bool>> relaunched;
  AppDeps deps = appDeps();
  deps.updateSource = std::make_shared<const UpdateSource>(
      UpdateSourceSettings{.siteOrigin = service->origins()[0], .caFile = service->caFile()});
  deps.elevated = [] { return false; };
  deps.executable = [&]() -> Result<fs::path> { return exe; };
  deps.relaunch = [&](const fs::path& program, bool connect) -> Status {
    relaunched.emplace_back(program, connect);
    return {};
  };
  startApp(std::move(deps));

  auto ready = shell.waitForState(
      [](const nlohmann::json& s) { return s["update"].is_object() && s["update"].value("ready", false); });
  EXPECT_EQ(
      ready["update"],
      nlohmann::json({{"version_name", "0.7.0"}, {"version_code", 25}, {"ready", true}, {"setup", false}}));
  auto toasts = takeToasts();
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0].first, "Доступен Миртал VPN 0.7.0");

  EXPECT_EQ(app->ApplyUpdate(), "");
  EXPECT_EQ(relaunched, (std::vector<std::pair<fs::path, bool>>{{exe, false}}));
}

}  // namespace
}  // namespace mirtal
