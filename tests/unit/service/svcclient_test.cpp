#include "service/svcclient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "fakes/line_service.h"
#include "fakes/test_pipe.h"
#include "service/host.h"

namespace mirtal {
namespace {

using namespace std::chrono_literals;

// A core that runs until the test lets it crash, counting the service's questions.
class ToggleCore : public HostedCore {
 public:
  Status start(const std::string&, int, const Context&) override {
    ++starts;
    alive = true;
    return {};
  }
  void stop() override { alive = false; }
  bool running() override {
    ++polls;
    return alive;
  }
  std::string logTail(std::size_t) override { return "0123456789"; }

  std::atomic<bool> alive{false};
  std::atomic<int> starts{0}, polls{0};
};

class ServiceCoreTest : public ::testing::Test {
 protected:
  ServiceCoreTest() {
    host_.start();
    runner_.setOnExit([this](const Error& error) {
      std::lock_guard lock(mu_);
      exits_.push_back(error.text());
      if (exits_.size() == 1) firstExit_.set_value();
    });
  }
  ~ServiceCoreTest() override { host_.shutdown(); }

  // Waits for the first reported exit, then a few more polls for any further report.
  std::vector<std::string> exitsAfterLoss() {
    EXPECT_EQ(firstExitSeen_.wait_for(60s), std::future_status::ready);
    std::this_thread::sleep_for(kPoll * 5);
    std::lock_guard lock(mu_);
    return exits_;
  }
  std::vector<std::string> exits() {
    std::lock_guard lock(mu_);
    return exits_;
  }
  Result<svcResponse> status() {
    svcRequest request;
    request.Cmd = "status";
    return svcCall(2s, request, call_);
  }

  static constexpr auto kPoll = 20ms;
  SvcCallOptions call_{.pipe = testing::testPipeName("control"), .connectLimit = 1s};
  ToggleCore core_;
  std::vector<std::string> unloaded_;
  mirtalService host_{core_,
                      {.pipe = call_.pipe, .connectionDeadline = 10s, .unload = [this](const auto& labels) {
                         unloaded_ = labels;
                         return UnloadOutcome{{"Happ.exe"}, {"zapret"}};
                       }}};
  ServiceCore runner_{{.call = call_, .pollPause = kPoll}};
  std::mutex mu_;
  std::vector<std::string> exits_;
  std::promise<void> firstExit_;
  std::future<void> firstExitSeen_ = firstExit_.get_future();
};

constexpr const char* kConfig = R"({"inbounds":[],"outbounds":[{"protocol":"freedom"}]})";

TEST_F(ServiceCoreTest, ACrashIsReportedOnceAndShowsInStatusUntilTheNextStart) {
  ASSERT_TRUE(runner_.Start(kConfig, 10808));
  EXPECT_TRUE(runner_.Running());
  core_.alive = false;
  host_.coreExited(Error("core_failed: panic: boom"));

  EXPECT_EQ(exitsAfterLoss(), std::vector<std::string>{"core_failed: panic: boom"});
  EXPECT_TRUE(runner_.Running()) << "the owner decides when the run is over";
  auto crashed = status();
  ASSERT_TRUE(crashed);
  EXPECT_FALSE(crashed->Running);
  EXPECT_EQ(crashed->Error, "core_failed: panic: boom");

  ASSERT_TRUE(runner_.Start(kConfig, 10808));
  auto restarted = status();
  ASSERT_TRUE(restarted);
  EXPECT_TRUE(restarted->Running);
  EXPECT_EQ(restarted->Error, "");
  runner_.Stop();
  EXPECT_FALSE(runner_.Running());
  EXPECT_FALSE(core_.alive);
}

TEST_F(ServiceCoreTest, NotRunningWithoutAReasonIsCoreFailed) {
  ASSERT_TRUE(runner_.Start(kConfig, 10808));
  core_.alive = false;
  EXPECT_EQ(exitsAfterLoss(), std::vector<std::string>{"core_failed"});
}

TEST_F(ServiceCoreTest, AServiceThatStopsAnsweringLosesTheRunAfterThreeFailedPolls) {
  ASSERT_TRUE(runner_.Start(kConfig, 10808));
  host_.shutdown();
  EXPECT_EQ(exitsAfterLoss(), std::vector<std::string>{"core_failed"});
}

// Answers each connection with the next line of a script; an empty line closes it unanswered.
class ScriptedService {
 public:
  ScriptedService(const std::string& pipe, std::vector<std::string> script)
      : script_(std::move(script)), service_(pipe, [this](const std::string&) {
          std::size_t turn = answered_++;
          return turn < script_.size() ? script_[turn] : script_.back();
        }) {}
  int answered() const { return answered_; }

 private:
  std::vector<std::string> script_;
  std::atomic<int> answered_{0};
  testing::LineService service_;  // last: its thread reads the members above
};

TEST(ServiceCoreWatch, FailedPollsAreForgivenUntilThreeInARow) {
  std::string pipe = testing::testPipeName("control");
  const std::string ok = R"({"ok":true})", up = R"({"ok":true,"running":true})";
  // start; two failures and an answer (forgiven); then three failures in a row.
  ScriptedService service(pipe, {ok, "", "", up, "", "", "", up});
  std::promise<std::string> lost;
  std::atomic<int> answeredAtLoss{0}, exits{0};
  ServiceCore runner{{.call = {.pipe = pipe, .connectLimit = 1s}, .pollPause = 10ms}};
  runner.setOnExit([&](const Error& error) {
    answeredAtLoss = service.answered();
    if (++exits == 1) lost.set_value(error.text());
  });
  ASSERT_TRUE(runner.Start(kConfig, 10808));
  auto reported = lost.get_future();
  ASSERT_EQ(reported.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(reported.get(), "core_failed");
  EXPECT_EQ(answeredAtLoss, 7);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(exits, 1);
}

TEST_F(ServiceCoreTest, AStopOrANewerStartSilencesTheEarlierWatch) {
  ServiceCore slow{{.call = call_, .pollPause = 200ms}};
  slow.setOnExit([this](const Error& error) {
    std::lock_guard lock(mu_);
    exits_.push_back("slow: " + error.text());
  });
  ASSERT_TRUE(slow.Start(kConfig, 10808));
  ASSERT_TRUE(slow.Start(kConfig, 10808));
  slow.Stop();
  int polls = core_.polls;
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(core_.polls, polls) << "a stale watch loop still asked the service";
  EXPECT_TRUE(exits().empty());
  EXPECT_EQ(core_.starts, 2);
}

TEST_F(ServiceCoreTest, StartWithoutTheServiceFailsAndStaysIdle) {
  host_.shutdown();
  auto started = runner_.Start(kConfig, 10808);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "service_missing");
  EXPECT_FALSE(runner_.Running());
}

TEST_F(ServiceCoreTest, ABadConfigurationIsRefused) {
  auto started = runner_.Start("not json", 10808);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "bad_config");
  EXPECT_FALSE(runner_.Running());
}

TEST_F(ServiceCoreTest, LogTailKeepsTheLastBytes) {
  EXPECT_EQ(runner_.LogTail(4), "6789");
  EXPECT_EQ(runner_.LogTail(1'048'576), "0123456789");
  host_.shutdown();
  EXPECT_EQ(runner_.LogTail(4), "");
}

TEST_F(ServiceCoreTest, UnloadGoesThroughTheService) {
  auto outcome = serviceUnload({"happ", "zapret"}, call_);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(unloaded_, (std::vector<std::string>{"happ", "zapret"}));
  EXPECT_EQ(outcome->killed, std::vector<std::string>{"Happ.exe"});
  EXPECT_EQ(outcome->failed, std::vector<std::string>{"zapret"});
  host_.shutdown();
  EXPECT_FALSE(serviceUnload({"happ"}, call_));
}

}  // namespace
}  // namespace mirtal
