#include "service/setup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "fakes/fake_systemctl.h"
#include "fakes/line_service.h"
#include "fakes/process_scan.h"
#include "fakes/temp_folder.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "util/version.h"

namespace mirtal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempFolder;

// Answers every "hello" as the service built with the given code, running from exe().
class HelloResponder {
 public:
  HelloResponder(const std::string& pipe, std::function<std::string()> exe, std::function<int()> code)
      : service_(pipe, [exe = std::move(exe), code = std::move(code)](const std::string&) {
          svcResponse hello;
          hello.OK = true;
          hello.Code = code();
          hello.Exe = exe();
          return encodeResponse(hello);
        }) {}

 private:
  testing::LineService service_;
};

class EnsureService : public ::testing::Test {
 protected:
  EnsureService() {
    std::ofstream(target_) << "the program";
    setup_.call = {.pipe = (sockets_ / "control.sock").string(), .connectLimit = 1s};
    setup_.openManager = [this](ServiceAccess access) {
      return openServiceManagerAt(access, {.unitFolder = units_.path()});
    };
    setup_.elevated = [this] { return elevated_; };
    setup_.runElevated = [this](const fs::path& exe, const std::vector<std::string>& args,
                                std::chrono::milliseconds) {
      prompts_.push_back(exe.string() + " " + args.at(0));
      return acceptPrompt_;
    };
    setup_.ownExecutable = target_;
    setup_.answerWait = 1s;
    setup_.answerPoll = 10ms;
    setup_.startWait = 200ms;
    setup_.startPoll = 10ms;
    setup_.lockedPause = 1ms;
    setup_.stopTimings = {.serviceStopWait = 500ms, .serviceStopPoll = 10ms, .processEndWait = 100ms};
  }

  fs::path unitFile() const { return units_ / "MirtalVPN.service"; }
  std::string unitText() const {
    std::ifstream in(unitFile());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // A responder that answers as this build only once the registration has been written.
  HelloResponder answeringOnceInstalled() {
    return HelloResponder(
        setup_.call.pipe, [this] { return target_.string(); },
        [this] { return fs::exists(unitFile()) ? versionCode() : versionCode() - 1; });
  }

  TempFolder program_{"/opt"};
  fs::path target_ = program_ / "mirtalvpn";
  TempFolder sockets_, units_;
  testing::FakeSystemctl systemctl_;
  ServiceSetup setup_;
  bool elevated_ = false, acceptPrompt_ = false;
  std::vector<std::string> prompts_;
};

TEST_F(EnsureService, AMatchingServiceIsReadyWithoutTouchingAnything) {
  HelloResponder service(
      setup_.call.pipe, [this] { return target_.string(); }, [] { return versionCode(); });
  EXPECT_TRUE(ensureService(true, setup_));
  EXPECT_TRUE(systemctl_.calls().empty());
  EXPECT_TRUE(prompts_.empty());
}

TEST_F(EnsureService, AnInstalledServiceThatIsRestartingIsWaitedFor) {
  systemctl_.setUnit("MirtalVPN", "activating");
  std::optional<HelloResponder> service;
  std::jthread comesUp([&] {
    std::this_thread::sleep_for(150ms);
    service.emplace(
        setup_.call.pipe, [this] { return target_.string(); }, [] { return versionCode(); });
  });
  EXPECT_TRUE(ensureService(false, setup_));
  comesUp.join();
  EXPECT_FALSE(fs::exists(unitFile())) << "a service on its way up is not reinstalled";
  EXPECT_TRUE(prompts_.empty());
}

TEST_F(EnsureService, WaitingForASilentServiceEndsWhenTheClientQuits) {
  systemctl_.setUnit("MirtalVPN", "activating");
  setup_.answerWait = 60s;
  std::jthread quit([this] {
    std::this_thread::sleep_for(100ms);
    setup_.life.cancel();
  });
  auto asked = std::chrono::steady_clock::now();
  EXPECT_FALSE(ensureService(false, setup_));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s) << "the wait ran on after the quit";
}

TEST_F(EnsureService, AnElevatedClientReplacesAnOlderBuildInPlace) {
  systemctl_.setUnit("MirtalVPN", "active");
  HelloResponder service = answeringOnceInstalled();
  elevated_ = true;
  setup_.answerWait = 200ms;
  EXPECT_TRUE(ensureService(false, setup_));
  EXPECT_EQ(systemctl_.stops(), std::vector<std::string>{"MirtalVPN.service"});
  std::string unit = unitText();
  EXPECT_NE(unit.find("ExecStart=\"" + target_.string() + "\" --service\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("Restart=on-failure\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("WantedBy=multi-user.target\n"), std::string::npos) << unit;
  auto calls = systemctl_.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "enable -- MirtalVPN.service"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "start --no-block -- MirtalVPN.service"), calls.end());
  EXPECT_TRUE(prompts_.empty());
}

TEST_F(EnsureService, TheElevatedCopyInstallsAfterThePromptIsAccepted) {
  acceptPrompt_ = true;
  std::atomic<bool> installedByChild = false;
  setup_.runElevated = [&](const fs::path& exe, const std::vector<std::string>& args,
                           std::chrono::milliseconds) {
    prompts_.push_back(exe.string() + " " + args.at(0));
    installedByChild = true;
    return true;
  };
  HelloResponder service(
      setup_.call.pipe, [this] { return target_.string(); },
      [&] { return installedByChild ? versionCode() : 0; });
  EXPECT_TRUE(ensureService(true, setup_));
  EXPECT_EQ(prompts_, std::vector<std::string>{target_.string() + " --install-service"});
}

TEST_F(EnsureService, AnElevatedClientInstallsTheRealServiceAndUninstallingEndsIt) {
  fs::copy_file(MIRTAL_PRODUCT_EXE, target_, fs::copy_options::overwrite_existing);
  systemctl_.runServices(units_.path(), setup_.call.pipe);
  elevated_ = true;
  setup_.answerWait = 20s;
  ASSERT_TRUE(ensureService(false, setup_));
  EXPECT_EQ(testing::processesNaming(target_.string() + '\0' + "--service").size(), 1u);
  EXPECT_TRUE(prompts_.empty());

  uninstallService(setup_);
  EXPECT_FALSE(fs::exists(unitFile()));
  EXPECT_TRUE(testing::processesNaming(target_.string()).empty());
  EXPECT_FALSE(serviceMatches(target_.string(), setup_.call));
}

TEST_F(EnsureService, ADeclinedPromptIsFalseAtOnce) {
  setup_.answerWait = 30s;
  auto begun = std::chrono::steady_clock::now();
  EXPECT_FALSE(ensureService(true, setup_));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
  EXPECT_EQ(prompts_.size(), 1u);
  EXPECT_FALSE(ensureService(false, setup_));
  EXPECT_EQ(prompts_.size(), 1u) << "no prompt when none is allowed";
}

TEST_F(EnsureService, AnUnprotectedCopyNeverInstalls) {
  TempFolder downloads;
  setup_.ownExecutable = downloads / "mirtalvpn";
  std::ofstream(setup_.ownExecutable) << "the program";
  elevated_ = true;
  EXPECT_FALSE(ensureService(true, setup_));
  EXPECT_TRUE(prompts_.empty());
  EXPECT_TRUE(systemctl_.calls().empty());
  auto installed = installService(setup_.ownExecutable, setup_);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text(), "service_location");
}

TEST_F(EnsureService, AServiceThatWillNotStopIsNotReconfigured) {
  systemctl_.setUnit("MirtalVPN", "active");
  systemctl_.markStuck("MirtalVPN");
  auto installed = installServiceOnce(target_, setup_);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text(), "service_stop_failed");
  EXPECT_FALSE(fs::exists(unitFile()));
}

TEST_F(EnsureService, UninstallRemovesTheRegistrationAndTheCoreFolder) {
  ASSERT_TRUE(installServiceOnce(target_, setup_));
  fs::create_directories(program_ / "core");
  std::ofstream(program_ / "core" / "xray.log") << "log";
  uninstallService(setup_);
  EXPECT_FALSE(fs::exists(unitFile()));
  EXPECT_FALSE(fs::exists(program_ / "core"));
  EXPECT_TRUE(fs::exists(target_));
  EXPECT_FALSE(serviceInstalled(setup_));
}

}  // namespace
}  // namespace mirtal

namespace mirtal {
namespace {

// A service manager whose database stays busy for the first few installations.
class BusyServices : public ServiceManager {
 public:
  explicit BusyServices(int& attempts, int busyFor) : attempts_(attempts), busyFor_(busyFor) {}
  Result<ServiceState> query(const std::string&) override { return ServiceState::missing; }
  Status requestStop(const std::string&) override { return {}; }
  Status install(const ServiceRegistration&) override {
    if (++attempts_ <= busyFor_) return fail("service_database_locked");
    return {};
  }
  Status start(const std::string&) override { return {}; }
  Status remove(const std::string&) override { return {}; }

 private:
  int& attempts_;
  int busyFor_;
};

TEST(InstallService, ABusyServiceDatabaseIsTriedSixTimes) {
  testing::TempFolder program("/opt");
  std::ofstream(program / "mirtalvpn") << "the program";
  for (auto [busyFor, attempts, succeeds] : {std::tuple{2, 3, true}, {6, 6, false}, {10, 6, false}}) {
    int tried = 0;
    ServiceSetup setup;
    setup.lockedPause = 1ms;
    setup.openManager = [&](ServiceAccess) -> Result<std::unique_ptr<ServiceManager>> {
      return std::make_unique<BusyServices>(tried, busyFor);
    };
    auto installed = installService(program / "mirtalvpn", setup);
    EXPECT_EQ(installed.has_value(), succeeds) << busyFor;
    EXPECT_EQ(tried, attempts) << busyFor;
    if (!succeeds) {
      EXPECT_EQ(installed.error().text(), "service_database_locked");
    }
  }
}

TEST(InstallServiceRole, FromAnUnprotectedFolderFailsWithTheReason) {
  auto run = runCommand({MIRTAL_PRODUCT_EXE, {"--install-service"}, {}, {}, {}}, Context().withTimeout(20s));
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->status.code, 1);
  EXPECT_NE(run->output.find("service_location"), std::string::npos) << run->output;
}

}  // namespace
}  // namespace mirtal
