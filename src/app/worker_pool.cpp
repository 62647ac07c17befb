#include "app/worker_pool.h"

#include <system_error>

namespace mirtal {

WorkerPool::WorkerPool(std::size_t limit) : limit_(limit) {}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::enqueue(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (shuttingDown_) return;
  jobs_.push_back(std::move(job));
  // Each idle thread takes one queued job; a job beyond them needs a thread of its own.
  if (jobs_.size() > idle_ && threads_.size() < limit_) {
    try {
      threads_.emplace_back([this] { work(); });
      return;
    } catch (const std::system_error&) {
      // The system has no thread to give now: a running one takes the job once free, and
      // the next job tries again to start one.
    }
  }
  wake_.notify_one();
}

void WorkerPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    shuttingDown_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& thread : threads) thread.join();
  // Jobs that found no thread at all (the system had none to give) still run, so that none
  // is lost: a job may own a connection to close.
  std::deque<std::function<void()>> left;
  {
    std::lock_guard lock(mu_);
    left.swap(jobs_);
  }
  for (auto& job : left) job();
}

std::size_t WorkerPool::startedThreads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void WorkerPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return !jobs_.empty() || shuttingDown_; });
    --idle_;
    if (jobs_.empty()) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // what the job holds goes before the next wait
    lock.lock();
  }
}

}  // namespace mirtal
