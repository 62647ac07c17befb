#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace mirtal {

// httplib's task queue with its threads started as the work comes rather than all at once: a
// job that finds no idle thread starts one, up to the limit, beyond which jobs wait their turn.
// A thread once started stays for later jobs until shutdown. A server nobody calls costs no
// thread, and a process that starts one pays nothing for the threads it may need later.
class WorkerPool final : public httplib::TaskQueue {
 public:
  explicit WorkerPool(std::size_t limit);
  ~WorkerPool() override;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Jobs given after shutdown never run.
  void enqueue(std::function<void()> job) override;
  // Lets the jobs already given run, then ends the threads; returns once no job runs.
  void shutdown() override;

  std::size_t startedThreads() const;

 private:
  void work();

  const std::size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool shuttingDown_ = false;
};

}  // namespace mirtal
