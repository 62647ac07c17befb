#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace mirtal {

// Background tasks owned by one object: each runs on its own thread, finished ones are
// reaped as new ones start, and stopAndJoin asks the rest to stop and waits for them, after
// which nothing new starts. Nothing outlives the owner.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { stopAndJoin(); }

  // Starts fn on a new thread; false (and fn never runs, and is destroyed here) once the
  // group has been stopped or when the system has no thread to give.
  bool spawn(std::function<void(std::stop_token)> fn);
  void stopAndJoin();

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> finished;
    std::jthread thread;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
  bool closed_ = false;
};

// Runs a function on the background tasks of whoever hands it out.
using Spawn = std::function<void(std::function<void()>)>;

// Sleeps for the time unless a stop is requested first; true when the whole time passed.
bool sleepUnlessStopped(std::stop_token stop, std::chrono::milliseconds time);

}  // namespace mirtal
