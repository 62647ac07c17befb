#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace mirtal {

// Background tasks of one owner, each on a std::jthread of its own. Finished tasks are
// joined as new ones arrive; the rest when the group is waited for or destroyed.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { wait(); }

  void spawn(std::function<void()> task);
  // Joins every task started so far.
  void wait();

 private:
  struct Task {
    std::jthread thread;
    std::atomic<bool> done = false;
  };
  void reapFinished();

  std::mutex mu_;
  std::list<std::unique_ptr<Task>> tasks_;
};

}  // namespace mirtal
