#include "util/tasks.h"

#include <atomic>
#include <condition_variable>
#include <system_error>

namespace mirtal {

bool TaskGroup::spawn(std::function<void(std::stop_token)> fn) {
  std::list<Task> reaped;  // declared first: its threads are joined after the lock is released
  std::lock_guard lock(mu_);
  if (closed_) return false;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->finished->load()) reaped.splice(reaped.end(), tasks_, it);
    it = next;
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  Task& task = tasks_.emplace_back(finished);
  try {
    task.thread = std::jthread([fn = std::move(fn), finished](std::stop_token stop) {
      fn(stop);
      finished->store(true);
    });
  } catch (const std::system_error&) {
    tasks_.pop_back();
    return false;
  }
  return true;
}

void TaskGroup::stopAndJoin() {
  std::list<Task> running;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    running.swap(tasks_);
  }
  for (auto& task : running) task.thread.request_stop();
  running.clear();
}

bool sleepUnlessStopped(std::stop_token stop, std::chrono::milliseconds time) {
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  wake.wait_for(lock, stop, time, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace mirtal
