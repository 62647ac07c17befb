#include "connection/health.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "unit/connection/connection_fixture.h"

namespace mirtal {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A clock that stands still until the test lets the health loop finish a pause; a pause can
// be made to take longer, as a computer's sleep would.
class SteppedClock final : public HealthClock {
 public:
  std::chrono::system_clock::time_point now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool sleep(std::chrono::milliseconds time, const Context& life) override {
    auto stop = life.onDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    ++asleep_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return grants_ > 0 || life.done(); });
    if (life.done()) return false;
    --grants_;
    now_ += time + std::exchange(extra_, 0s);
    return true;
  }

  // Lets the loop finish one pause (longer by extra) and waits until it is back in the next,
  // so that everything the cycle did has happened.
  void cycle(std::chrono::seconds extra = 0s) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return asleep_ > 0; });
    int reached = asleep_;
    extra_ = extra;
    ++grants_;
    cv_.notify_all();
    ASSERT_TRUE(cv_.wait_for(lock, 20s, [&] { return asleep_ > reached; })) << "the loop never came back";
  }
  void cycles(int n) {
    for (int i = 0; i < n; ++i) cycle();
  }
  void advance(std::chrono::seconds time) {
    std::lock_guard lock(mu_);
    now_ += time;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::chrono::system_clock::time_point now_ = std::chrono::sys_days{std::chrono::March / 1 / 2025};
  int asleep_ = 0;
  int grants_ = 0;
  std::chrono::seconds extra_ = 0s;
};

// The probes the loop makes, with their limits, answered from a script (success when empty).
class ScriptedProber {
 public:
  ExitProber prober() {
    return [this](const Context&, const std::string&, std::chrono::milliseconds limit,
                  const std::optional<IpAddress>&) -> Result<json> {
      std::lock_guard lock(mu_);
      limits_.push_back(limit);
      if (answers_.empty()) return json::parse(testing::kExitAnswer);
      auto next = std::move(answers_.front());
      answers_.pop_front();
      return next;
    };
  }
  void then(Result<json> answer) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(answer));
  }
  std::vector<std::chrono::milliseconds> limits() {
    std::lock_guard lock(mu_);
    return limits_;
  }

 private:
  std::mutex mu_;
  std::deque<Result<json>> answers_;
  std::vector<std::chrono::milliseconds> limits_;
};

class HealthTest : public testing::ConnectionFixture {
 protected:
  // Connected through the scripted service runner, with the health loop running.
  void SetUp() override {
    ConnectionFixture::SetUp();
    make();
    exitThroughTheCore(serviceRunner);
    ASSERT_EQ(connection->connect("tun", false), "");
    health = std::make_unique<HealthMonitor>(*hub, *connection, clock, probes.prober());
    loop = std::async(std::launch::async, [this] { health->run(life); });
  }
  void TearDown() override {
    life.cancel();
    loop.wait();
    ConnectionFixture::TearDown();
  }

  std::size_t probeCount() { return probes.limits().size(); }
  std::size_t stateEvents() { return shell.eventCount("state"); }

  SteppedClock clock;
  ScriptedProber probes;
  std::unique_ptr<HealthMonitor> health;
  std::future<void> loop;
};

TEST_F(HealthTest, ProbesAtTheFirstCycleThenOnceAMinute) {
  clock.cycle();
  EXPECT_EQ(probes.limits(), std::vector{std::chrono::milliseconds(10s)});
  clock.cycles(5);
  EXPECT_EQ(probeCount(), 1u);
  clock.cycle();
  EXPECT_EQ(probeCount(), 2u);
}

TEST_F(HealthTest, FailuresBelowThreeAreProbedAgainAtOnceAndForgottenAfterASuccess) {
  probes.then(fail("timeout"));
  probes.then(fail("timeout"));
  clock.cycles(3);
  EXPECT_EQ(probeCount(), 3u);
  EXPECT_EQ(serviceRunner.starts, 1) << "no recovery";
  EXPECT_EQ(state().Phase, "connected");
  probes.then(fail("timeout"));
  probes.then(fail("timeout"));
  clock.cycles(5);
  EXPECT_EQ(probeCount(), 3u) << "a healthy connection waits a minute again";
}

TEST_F(HealthTest, ThreeFailuresInARowReconnect) {
  ConnectionRecord before = connection->current();
  for (int i = 0; i < 3; ++i) probes.then(fail("timeout"));
  clock.cycles(3);
  EXPECT_EQ(serviceRunner.starts, 2);
  EXPECT_EQ(state().Phase, "connected");
  EXPECT_NE(connection->current(), before);
}

TEST_F(HealthTest, AfterAWakeUpOneFailureWithTheLongerLimitReconnects) {
  clock.cycle();
  probes.then(fail("timeout"));
  clock.cycle(5min);
  EXPECT_EQ(probes.limits().back(), std::chrono::milliseconds(30s));
  EXPECT_EQ(serviceRunner.starts, 2);
}

TEST_F(HealthTest, ADirectExitReconnectsAtOnce) {
  probes.then(fail(directExitError));
  clock.cycle();
  EXPECT_EQ(serviceRunner.starts, 2);
}

TEST_F(HealthTest, ASecondLossWithinTwoMinutesEndsTheConnectionWithItsReason) {
  health->recoverConnection(connection->current(), "core_failed");
  EXPECT_EQ(state().Phase, "connected");
  EXPECT_EQ(serviceRunner.starts, 2);
  clock.advance(90s);
  health->recoverConnection(connection->current(), "core_failed: exit status 1");
  State s = state();
  EXPECT_EQ(s.Phase, "error");
  EXPECT_EQ(s.Error, "core_failed: exit status 1");
  EXPECT_EQ(serviceRunner.starts, 2);
}

TEST_F(HealthTest, ANewExitAddressIsShownAndTheSameOneIsNotSentAgain) {
  clock.cycle();
  std::size_t events = stateEvents();
  clock.cycles(6);
  EXPECT_EQ(stateEvents(), events) << "same verdict and address";
  probes.then(json::parse(R"({"ip":"198.51.100.99","mirtal":{"exit":"fi-hel-1"}})"));
  clock.cycles(6);
  EXPECT_EQ(stateEvents(), events + 1);
  EXPECT_EQ(state().Exit["ip"], "198.51.100.99");
}

TEST_F(HealthTest, ACoreExitDuringARecoveryOfTheSameConnectionDoesNothing) {
  ConnectionRecord lost = connection->current();
  std::promise<void> starting, release;
  auto released = release.get_future().share();
  exitThroughTheCore(serviceRunner, [&] {
    starting.set_value();
    released.wait();
    return Status{};
  });
  auto recovery = std::async(std::launch::async, [&] { health->recoverConnection(lost, "tunnel_lost"); });
  starting.get_future().wait();

  auto exitReport = std::async(std::launch::async, [&] { health->recoverConnection(lost, "core_failed"); });
  EXPECT_EQ(exitReport.wait_for(10s), std::future_status::ready) << "the second recovery waited for the first";
  release.set_value();
  recovery.get();
  EXPECT_EQ(serviceRunner.starts, 2);
  EXPECT_EQ(state().Phase, "connected");
}

}  // namespace
}  // namespace mirtal
