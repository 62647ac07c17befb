#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "devservice/fake_service.h"
#include "fakes/eventually.h"
#include "fakes/headless_client.h"
#include "fakes/process_scan.h"
#include "fakes/service_copy.h"
#include "fakes/temp_home.h"
#include "platform/file_io.h"
#include "update/checksum.h"
#include "util/files.h"

namespace mirtal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::PageBridge;

// The whole road of an update with the real programs: the site of the fake service offers the
// next build of this program, the client (an ordinary user's) downloads and verifies it, the
// user applies it, and the new build runs in the end. Everything that runs from the
// installation's folder is ended with the test.
class UpdateEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the client is handed to an ordinary user, and the service runs as root";
    devservice::FakeServiceOptions options;
    options.caFile = home_.root() / "ca.pem";
    options.update = devservice::PublishedBuild{MIRTAL_NEXT_EXE, MIRTAL_NEXT_VERSION_CODE, MIRTAL_NEXT_VERSION_NAME};
    auto started = devservice::FakeService::start(options);
    ASSERT_TRUE(started) << started.error().text();
    service_ = std::move(*started);
    environment_.useService(*service_);
    // Updates come from an HTTPS site only.
    environment_.set("MIRTAL_SITE_ORIGIN", service_->origins()[0]);
    environment_.user = testing::OrdinaryUser::nobody();
  }

  void TearDown() override {
    client_.reset();
    if (installed_.empty()) return;
    for (int pid : testing::processesNaming(installed_.string())) ::kill(pid, SIGTERM);
    EXPECT_TRUE(testing::eventually([&] { return testing::processesNaming(installed_.string()).empty(); }, 30s));
  }

  // Starts the client from `exe` and waits until it has the next build downloaded and
  // verified, having said that it was downloading first.
  PageBridge& readyToUpdate(const fs::path& exe) {
    installed_ = exe;
    environment_.executable = exe;
    client_ = std::make_unique<testing::HeadlessClient>(environment_);
    if (!client_->waitReady(60s)) throw std::runtime_error("the client did not start: " + clientOutput());
    PageBridge& bridge = client_->bridge();
    const auto banner = [](const json& state, bool ready) {
      const json update = state.value("update", json());
      return update.is_object() && update.value("ready", !ready) == ready;
    };
    auto ready = bridge.waitForState(0, [&](const json& s) { return banner(s, true); }, 120s);
    if (!ready) throw std::runtime_error("no update became ready: " + clientOutput());
    EXPECT_EQ((*ready)["update"]["version_code"], MIRTAL_NEXT_VERSION_CODE);
    EXPECT_EQ((*ready)["update"]["version_name"], MIRTAL_NEXT_VERSION_NAME);
    EXPECT_TRUE(std::ranges::any_of(bridge.statesSince(0), [&](const json& s) { return banner(s, false); }))
        << "the banner never said it was downloading";
    return bridge;
  }

  // Applies the update; the client ends, and a new one that is the next build announces its page.
  json appliedAndRelaunched(PageBridge& bridge) {
    fs::remove(environment_.urlFile);
    EXPECT_EQ(bridge.call("ApplyUpdate"), "");
    if (!testing::eventually([&] { return fs::exists(environment_.urlFile); }, 120s))
      throw std::runtime_error("no new client announced its page: " + clientOutput());
    relaunched_ = std::make_unique<PageBridge>(readFile(environment_.urlFile).value_or(""));
    auto ready =
        relaunched_->waitForState(0, [](const json& s) { return s.value("ready", false); }, 60s);
    if (!ready) throw std::runtime_error("the new client never got ready: " + clientOutput());
    return *ready;
  }

  std::string clientOutput() const { return readFile(environment_.output).value_or(""); }

  testing::TempHome home_;
  std::unique_ptr<devservice::FakeService> service_;
  testing::ClientEnvironment environment_{home_};
  std::unique_ptr<testing::HeadlessClient> client_;
  std::unique_ptr<PageBridge> relaunched_;
  fs::path installed_;
};

// Installed in the protected folder with the service: the service stages, verifies and puts
// the download in place of its own executable, the service manager starts it again as the
// next build, which deletes the old file, and the client comes back as the next build too.
TEST_F(UpdateEndToEnd, AProtectedInstallationIsUpdatedByTheServiceAndBothComeBackAsTheNextBuild) {
  testing::TempFolder program("/opt"), sockets, tools;
  ASSERT_EQ(::chmod(program.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(sockets.path().c_str(), 0755), 0);
  const fs::path pipe = sockets / "control.sock";
  // The service manager's timer: the service it asks for starts two seconds on, as a process
  // of its own, with the environment the service had.
  const fs::path exe = program / "mirtalvpn";
  ASSERT_TRUE(writeFileAtomic(tools / "systemd-run",
                              "#!/bin/sh\nsetsid -f sh -c 'sleep 2; exec \"$0\" --service' '" + exe.string() +
                                  "' >>'" + (tools / "restarted.log").string() + "' 2>&1\n",
                              fs::perms::owner_all));
  const char* path = std::getenv("PATH");
  testing::ServiceCopy copy(program.path(), pipe,
                            {{"MIRTAL_SITE_ORIGIN", service_->origins()[0]},
                             {"MIRTAL_CA_FILE", service_->caFile().string()},
                             {"PATH", tools.path().string() + ":" + (path ? path : "/usr/bin:/bin")}});
  ASSERT_TRUE(copy.hello(20s)) << copy.output();
  environment_.set("MIRTAL_PIPE", pipe.string());

  PageBridge& bridge = readyToUpdate(copy.exe());
  const json relaunched = appliedAndRelaunched(bridge);
  EXPECT_EQ(relaunched["version"], MIRTAL_NEXT_VERSION_NAME);
  EXPECT_EQ(*fileSHA256(copy.exe()), *fileSHA256(MIRTAL_NEXT_EXE));

  auto hello = [&] { return copy.hello(1s); };
  ASSERT_TRUE(testing::eventually([&] { auto h = hello(); return h && h->Code == MIRTAL_NEXT_VERSION_CODE; }, 60s))
      << copy.output() << readFile(tools / "restarted.log").value_or("");
  EXPECT_TRUE(testing::eventually([&] { return !fs::exists(program / "mirtalvpn.old"); }, 20s));
  for (const auto& entry : fs::directory_iterator(program.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("MirtalVPN-update-")) << entry.path();
}

// Installed in a folder of the user's own with no service: the client puts the download in
// place at its next start and starts again as the next build, which deletes the old file.
TEST_F(UpdateEndToEnd, AnInstallationOfTheUsersOwnReplacesItselfAtItsNextStart) {
  const fs::path folder = home_.root() / "programs";
  fs::create_directories(folder);
  const fs::path exe = folder / "mirtalvpn";
  fs::copy_file(MIRTAL_PRODUCT_EXE, exe);

  PageBridge& bridge = readyToUpdate(exe);
  const json relaunched = appliedAndRelaunched(bridge);
  EXPECT_EQ(relaunched["version"], MIRTAL_NEXT_VERSION_NAME);
  EXPECT_EQ(*fileSHA256(exe), *fileSHA256(MIRTAL_NEXT_EXE));
  EXPECT_TRUE(testing::eventually([&] { return !fs::exists(folder / "mirtalvpn.old"); }, 20s));
  EXPECT_FALSE(fs::exists(home_.root() / "cache" / "MirtalVPN" / "update" / "pending.json"));
}

}  // namespace
}  // namespace mirtal
