#include "app/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "fakes/eventually.h"

namespace mirtal {
namespace {

TEST(WorkerPoolTest, StartsThreadsAsJobsNeedThemUpToTheLimit) {
  WorkerPool pool(3);
  EXPECT_EQ(pool.startedThreads(), 0u);

  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::atomic<int> blocked = 0;
  std::atomic<int> done = 0;
  for (int i = 0; i < 5; ++i) {
    pool.enqueue([&, gate] {
      ++blocked;
      gate.wait();
      ++done;
    });
  }
  // Three jobs hold every thread the pool may start; the other two wait for one of them.
  EXPECT_TRUE(testing::eventually([&] { return blocked == 3; }, std::chrono::seconds(60)));
  EXPECT_EQ(pool.startedThreads(), 3u);
  EXPECT_EQ(done, 0);

  open.set_value();
  pool.shutdown();
  EXPECT_EQ(done, 5);
}

TEST(WorkerPoolTest, ShutdownRunsTheQueuedJobsFirstAndTakesNoMore) {
  WorkerPool pool(1);
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::promise<void> running;
  std::future<void> started = running.get_future();
  std::atomic<int> done = 0;
  pool.enqueue([&, gate] {
    running.set_value();
    gate.wait();
    ++done;
  });
  pool.enqueue([&] { ++done; });
  started.wait();

  auto stopped = std::async(std::launch::async, [&] { pool.shutdown(); });
  open.set_value();
  stopped.get();
  EXPECT_EQ(done, 2);

  pool.enqueue([&] { ++done; });
  EXPECT_EQ(done, 2);
}

}  // namespace
}  // namespace mirtal
