#include "util/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fakes/eventually.h"

namespace mirtal {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenButNotParent) {
  Context root;
  Context child = root.withCancel();
  Context grandchild = child.withTimeout(1h);
  child.cancel();
  EXPECT_TRUE(grandchild.done());
  EXPECT_EQ(grandchild.err()->text(), "canceled");
  EXPECT_FALSE(root.done());
  // A context derived from one that has already ended starts ended.
  EXPECT_TRUE(child.withCancel().done());
}

TEST(Context, DeadlineEndsWaitsAndFiresCallbacks) {
  Context ctx = Context().withTimeout(30ms);
  std::atomic<int> fired = 0;
  auto sub = ctx.onDone([&] { ++fired; });
  EXPECT_FALSE(ctx.sleepFor(10s));
  EXPECT_EQ(ctx.err()->text(), "deadline_exceeded");
  // Waiters wake as the context ends; its callbacks run on the timer thread right after.
  EXPECT_TRUE(testing::eventually([&] { return fired > 0; }, 20s));
  EXPECT_EQ(fired, 1);
  // A later, longer deadline never extends the parent's.
  EXPECT_LE(*ctx.withTimeout(1h).deadline(), *ctx.deadline());
}

TEST(Context, SleepForRunsItsTimeWhenNothingEnds) {
  Context ctx;
  EXPECT_TRUE(ctx.sleepFor(1ms));
  EXPECT_FALSE(ctx.remaining().has_value());
}

TEST(Context, UnsubscribedCallbackNeverRuns) {
  Context ctx;
  int fired = 0;
  { auto sub = ctx.onDone([&] { ++fired; }); }
  ctx.cancel();
  EXPECT_EQ(fired, 0);
  auto late = ctx.onDone([&] { ++fired; });
  EXPECT_EQ(fired, 1);
}

TEST(Context, CancelFromAnotherThreadWakesSleeper) {
  Context ctx;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  EXPECT_FALSE(ctx.sleepFor(1h));
}

}  // namespace
}  // namespace mirtal
