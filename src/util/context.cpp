#include "util/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <utility>
#include <vector>

namespace mirtal {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> error;
  std::optional<Clock::time_point> deadline;
  std::map<unsigned long long, std::function<void()>> callbacks;
  unsigned long long nextId = 1;
  std::vector<std::weak_ptr<State>> children;
  bool firing = false;
  std::thread::id firingThread;

  void finish(const std::string& why) {
    std::map<unsigned long long, std::function<void()>> toRun;
    std::vector<std::weak_ptr<State>> toEnd;
    {
      std::lock_guard lock(mu);
      if (error) return;
      error = why;
      toRun.swap(callbacks);
      toEnd.swap(children);
      firing = true;
      firingThread = std::this_thread::get_id();
    }
    cv.notify_all();
    for (auto& [id, fn] : toRun) fn();
    {
      std::lock_guard lock(mu);
      firing = false;
    }
    cv.notify_all();
    for (auto& weak : toEnd)
      if (auto child = weak.lock()) child->finish(why);
  }
};

namespace {

// One thread ends every context whose deadline passes, so that waiters and callbacks see
// a deadline exactly like a cancellation.
class DeadlineTimer {
 public:
  // Never destroyed: joining its thread while the process exits can deadlock, when the thread
  // is initialising a static of the runtime's and waits for the lock that exit holds while
  // it runs the destructors. The thread ends with the process.
  static DeadlineTimer& instance() {
    static DeadlineTimer& timer = *new DeadlineTimer;
    return timer;
  }

  void add(Context::Clock::time_point when, std::weak_ptr<Context::State> state) {
    {
      std::lock_guard lock(mu_);
      queue_.push({when, std::move(state)});
    }
    cv_.notify_all();
  }

 private:
  struct Entry {
    Context::Clock::time_point when;
    std::weak_ptr<Context::State> state;
    bool operator>(const Entry& o) const { return when > o.when; }
  };

  DeadlineTimer() { std::thread([this] { run(); }).detach(); }

  [[noreturn]] void run() {
    std::unique_lock lock(mu_);
    while (true) {
      if (queue_.empty()) {
        cv_.wait(lock, [&] { return !queue_.empty(); });
        continue;
      }
      auto next = queue_.top();
      if (Context::Clock::now() < next.when) {
        cv_.wait_until(lock, next.when, [&] { return queue_.top().when < next.when; });
        continue;
      }
      queue_.pop();
      lock.unlock();
      if (auto state = next.state.lock()) state->finish("deadline_exceeded");
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
};

}  // namespace

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::withCancel() const {
  auto child = std::make_shared<State>();
  std::optional<std::string> parentError;
  {
    std::lock_guard lock(state_->mu);
    child->deadline = state_->deadline;
    if (state_->error) {
      parentError = state_->error;
    } else {
      std::erase_if(state_->children, [](const auto& w) { return w.expired(); });
      state_->children.push_back(child);
    }
  }
  if (parentError) child->finish(*parentError);
  return Context(child);
}

Context Context::withDeadline(Clock::time_point deadline) const {
  Context child = withCancel();
  bool sooner = false;
  {
    std::lock_guard lock(child.state_->mu);
    if (!child.state_->deadline || deadline < *child.state_->deadline) {
      child.state_->deadline = deadline;
      sooner = true;
    }
  }
  if (sooner) DeadlineTimer::instance().add(deadline, child.state_);
  return child;
}

Context Context::withTimeout(Clock::duration timeout) const { return withDeadline(Clock::now() + timeout); }

void Context::cancel() const { state_->finish("canceled"); }

bool Context::done() const { return err().has_value(); }

std::optional<Error> Context::err() const {
  std::lock_guard lock(state_->mu);
  if (state_->error) return Error(*state_->error);
  return std::nullopt;
}

Status Context::check() const {
  if (auto e = err()) return std::unexpected(*e);
  return {};
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

std::optional<Context::Clock::duration> Context::remaining() const {
  auto d = deadline();
  if (!d) return std::nullopt;
  return std::max(Clock::duration::zero(), *d - Clock::now());
}

bool Context::sleepFor(Clock::duration d) const {
  std::unique_lock lock(state_->mu);
  return !state_->cv.wait_for(lock, d, [&] { return state_->error.has_value(); });
}

Context::Subscription Context::onDone(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->error) {
      auto id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(fn));
      return Subscription(state_, id);
    }
  }
  fn();
  return {};
}

Context::Subscription::Subscription(Subscription&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Context::Subscription& Context::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Context::Subscription::~Subscription() { reset(); }

void Context::Subscription::reset() {
  auto state = state_.lock();
  state_.reset();
  if (!state || id_ == 0) return;
  std::unique_lock lock(state->mu);
  state->callbacks.erase(id_);
  id_ = 0;
  if (state->firingThread != std::this_thread::get_id())
    state->cv.wait(lock, [&] { return !state->firing; });
}

}  // namespace mirtal
