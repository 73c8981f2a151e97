#include "kelvadorin/tools/run/task_workers.hpp"

#include "kelvadorin/tools/base/interrupts_blocked.hpp"

#include <system_error>

namespace kdr {

TaskWorkers::TaskWorkers(unsigned threads) {
  // A thread starts with its creator's signal mask: block the interrupting
  // signals around the start and every worker has them blocked from its
  // first instruction.
  InterruptsBlocked blocked;
  for (unsigned i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      break;
    }
  }
}

TaskWorkers::~TaskWorkers() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (auto& t : threads_) t.join();
}

void TaskWorkers::submit(std::function<void()> task, bool wake) {
  std::unique_lock lock(mutex_);
  queue_.push_back(std::move(task));
  const bool idle = idle_ > 0;
  lock.unlock();
  if (wake && idle) work_.notify_one();
}

void TaskWorkers::wake() {
  std::unique_lock lock(mutex_);
  const bool idle = idle_ > 0 && !queue_.empty();
  lock.unlock();
  if (idle) work_.notify_all();
}

void TaskWorkers::wait_until(const std::function<bool()>& ready) {
  std::unique_lock lock(mutex_);
  if (ready()) return;
  if (idle_ > 0 && !queue_.empty()) work_.notify_all();
  // Rather than sleep while tasks wait their turn, run the oldest here.
  while (!queue_.empty()) {
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    lock.lock();
    if (ready()) return;
  }
  ++waiting_;
  finished_.wait(lock, ready);
  --waiting_;
}

void TaskWorkers::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (queue_.empty() && !stopping_) {
      ++idle_;
      work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
    }
    if (queue_.empty()) return;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    lock.lock();
    if (waiting_ > 0) finished_.notify_all();
  }
}

}  // namespace kdr
