#include "util/taskgroup.h"

namespace mirtal {

void TaskGroup::spawn(std::function<void()> task) {
  std::lock_guard lock(mu_);
  reapFinished();
  auto& slot = tasks_.emplace_back(std::make_unique<Task>());
  Task* raw = slot.get();
  raw->thread = std::jthread([raw, task = std::move(task)] {
    task();
    raw->done = true;
  });
}

void TaskGroup::wait() {
  std::list<std::unique_ptr<Task>> joining;
  {
    std::lock_guard lock(mu_);
    joining.swap(tasks_);
  }
  joining.clear();  // each jthread joins as it is destroyed
}

void TaskGroup::reapFinished() {
  tasks_.remove_if([](const std::unique_ptr<Task>& task) { return task->done.load(); });
}

}  // namespace mirtal
