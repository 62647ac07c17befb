#include "update/updater.h"

#include <gtest/gtest.h>

#include "platform/file_io.h"
#include "unit/update/update_fixture.h"

namespace mirtal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The update checker of a client of build 24, its links recorded.
class UpdaterTest : public testing::UpdateFixture {
 protected:
  void SetUp() override {
    UpdateFixture::SetUp();
    hub.setPublisher([this](const JsonText&) {
      auto update = hub.snapshot().Update;
      banners.push_back(update.is_null() ? "" : update.dump());
    });
  }

  Updater& updater() {
    if (!updater_) {
      UpdaterLinks links{.executable = [this]() -> Result<fs::path> { return exe; },
                         .elevated = [this] { return elevated; },
                         .setupRequired = [this](const fs::path&) { return setupLayout; },
                         .protectedInstall = [this](const fs::path&) { return protectedInstall; },
                         .openAddress = [this](const std::string& address) { opened.push_back(address); },
                         .notify = [this](const std::string& title,
                                          const std::string& body) { toasts.push_back(title + "|" + body); },
                         .stopConnection = [this] { calls.push_back("stop"); },
                         .serviceUpdate = [this](const std::string& path) -> Result<svcResponse> {
                           calls.push_back("service " + path);
                           svcResponse answer;
                           answer.OK = serviceAgrees;
                           return answer;
                         },
                         .relaunch = [this](const fs::path& program, bool connect) -> Status {
                           calls.push_back("relaunch " + program.string() + (connect ? " --connect" : ""));
                           return {};
                         },
                         .runElevated =
                             [this](const fs::path& program, const std::vector<std::string>& args) {
                               std::string call = "elevated " + program.string();
                               for (const auto& a : args) call += " " + a;
                               calls.push_back(call);
                               return elevationAccepted;
                             },
                         .quit = [this] { calls.push_back("quit"); },
                         .ownProcessId = 4242};
      updater_.emplace(hub, *source, store, Context(), std::move(links),
                       UpdaterTimings{.checkEvery = 1h, .attemptWait = recordWaits()});
    }
    return *updater_;
  }

  void publishManifest(int code) {
    const Manifest manifest = publish(code, build);
    const nlohmann::json text = {{"version_code", manifest.VersionCode},
                                 {"version_name", manifest.VersionName},
                                 {"url", manifest.URL},
                                 {"sha256", manifest.SHA256},
                                 {"size", manifest.Size}};
    service->script(0, "GET", "/win/latest.json",
                    devservice::repeated(devservice::answer(200, text.dump()), 0));
  }

  static std::string banner(int code, bool ready, bool setup) {
    return nlohmann::json({{"version_name", "0.7." + std::to_string(code)},
                           {"version_code", code},
                           {"ready", ready},
                           {"setup", setup}})
        .dump();
  }

  const std::string build = "the new build";
  fs::path exe = home / "mirtalvpn.exe";
  bool elevated = false, setupLayout = false, protectedInstall = false, serviceAgrees = true,
       elevationAccepted = true;
  StateHub hub{SessionStore(home.path()), "test"};
  std::vector<std::string> banners, toasts, opened, calls;
  std::optional<Updater> updater_;
};

TEST_F(UpdaterTest, ANewerBuildShowsDownloadingThenReadyWithOneToastPerVersion) {
  publishManifest(25);
  updater().checkUpdate();
  EXPECT_EQ(banners, (std::vector<std::string>{banner(25, false, false), banner(25, true, false)}));
  EXPECT_EQ(toasts,
            (std::vector<std::string>{"Доступен Миртал VPN 0.7.25|Откройте приложение, чтобы обновиться."}));
  EXPECT_TRUE(store.loadPending());

  updater().checkUpdate();
  EXPECT_EQ(banners.size(), 2u) << "nothing new: no emit";
  EXPECT_EQ(toasts.size(), 1u);
}

TEST_F(UpdaterTest, WhatTheCheckFindsDecidesTheBanner) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> banners;
  } cases[] = {
      {"no manifest",
       [&] { service->script(0, "GET", "/win/latest.json", devservice::answer(404, "")); },
       {}},
      {"the running build", [&] { publishManifest(24); }, {}},
      {"a setup layout",
       [&] {
         publishManifest(25);
         setupLayout = true;
       },
       {banner(25, true, true)}},
      {"a download that keeps failing",
       [&] {
         service->script(0, "GET", "/files/MirtalVPN-25.exe",
                         devservice::repeated(devservice::answer(503, ""), 3));
         publishManifest(25);
       },
       {banner(25, false, false), banner(25, true, true)}},
  };
  for (auto& c : cases) {
    service->clearScripts();
    setupLayout = false;
    banners.clear();
    updater_.reset();
    hub.update([](State& state, stored&) { state.Update = nullptr; });
    c.arrange();
    updater().checkUpdate();
    EXPECT_EQ(banners, c.banners) << c.name;
  }
  EXPECT_FALSE(fs::exists(store.folder() / "MirtalVPN-25.exe")) << "a setup layout downloads nothing";
}

TEST_F(UpdaterTest, AnElevatedClientNeverChecks) {
  elevated = true;
  publishManifest(25);
  updater().updateLoop();
  EXPECT_TRUE(service->requests().empty());
  EXPECT_TRUE(banners.empty());
}

TEST_F(UpdaterTest, WithoutAVerifiedDownloadApplyingTouchesNothing) {
  EXPECT_EQ(updater().ApplyUpdate(), "update_missing");
  EXPECT_TRUE(calls.empty());
}

TEST_F(UpdaterTest, TheSetupOfferOpensTheSetupProgramsPage) {
  publishManifest(25);
  setupLayout = true;
  updater().checkUpdate();
  EXPECT_EQ(updater().ApplyUpdate(), "");
  EXPECT_EQ(opened, (std::vector<std::string>{service->origins()[0] + "/win/MirtalVPN-Setup.exe"}));
  EXPECT_TRUE(calls.empty());
}

TEST_F(UpdaterTest, ApplyingStopsTheConnectionFirstAndRestartsByTheRoadThatWorks) {
  publishManifest(25);
  updater().checkUpdate();
  const std::string path = (store.folder() / "MirtalVPN-25.exe").string();
  const std::string relaunch = "relaunch " + exe.string();
  struct Case {
    const char* name;
    bool elevated, protectedInstall, serviceAgrees, elevationAccepted, connected;
    std::string result;
    std::vector<std::string> calls;
  } cases[] = {
      {"the service replaced it",
       false,
       true,
       true,
       true,
       true,
       "",
       {"stop", "service " + path, relaunch + " --connect", "quit"}},
      {"protected, the service refused",
       false,
       true,
       false,
       true,
       false,
       "",
       {"stop", "service " + path, "elevated " + exe.string() + " --wait-pid 4242", "quit"}},
      {"protected, the prompt declined",
       false,
       true,
       false,
       false,
       true,
       "update_failed",
       {"stop", "service " + path, "elevated " + exe.string() + " --wait-pid 4242 --connect"}},
      {"the user's own folder",
       false,
       false,
       false,
       true,
       false,
       "",
       {"stop", "service " + path, relaunch, "quit"}},
      {"elevated, protected", true, true, true, true, false, "", {"stop", relaunch, "quit"}},
      {"elevated elsewhere", true, false, true, true, false, "update_failed", {"stop"}},
  };
  for (const auto& c : cases) {
    calls.clear();
    elevated = c.elevated;
    protectedInstall = c.protectedInstall;
    serviceAgrees = c.serviceAgrees;
    elevationAccepted = c.elevationAccepted;
    hub.update([&](State& state, stored&) { state.Phase = c.connected ? "connected" : "idle"; });
    EXPECT_EQ(updater().ApplyUpdate(), c.result) << c.name;
    EXPECT_EQ(calls, c.calls) << c.name;
  }
}

}  // namespace
}  // namespace mirtal
