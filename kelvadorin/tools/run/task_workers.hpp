// The tools' worker threads (extraction's file jobs, verification's payload
// reads): tasks start in the order they were
// submitted, on threads that never take the interrupting signals (SIGINT,
// SIGTERM, SIGHUP, SIGQUIT), so the command line's interrupt handler always
// runs on the thread that started the workers. That thread can then make a
// temporary file and list it for removal as one step (see
// InterruptsBlocked), which a handler running on another thread meanwhile
// would split.
//
// Threading: a TaskWorkers object belongs to the thread that made it; the
// tasks run on the workers, and on that thread while it is in wait_until,
// so a task must not make a file the interrupt handler should remove.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kdr {

class TaskWorkers {
 public:
  // Starts up to `threads` workers; count() tells how many started (none
  // when the system refuses a thread).
  explicit TaskWorkers(unsigned threads);
  // Runs what is queued, then stops the workers.
  ~TaskWorkers();
  TaskWorkers(const TaskWorkers&) = delete;
  TaskWorkers& operator=(const TaskWorkers&) = delete;

  unsigned count() const { return static_cast<unsigned>(threads_.size()); }
  // Queues a task. A worker waiting for work is woken now, or, with `wake`
  // false, at the next wake() or wait_until(): small tasks are cheaper
  // handed over in groups than woken for one by one.
  void submit(std::function<void()> task, bool wake = true);
  void wake();
  // Returns once `ready` holds; it is checked now and after every task that
  // finishes, under the lock the workers take between tasks. While it does
  // not hold, the calling thread runs queued tasks itself, oldest first, and
  // sleeps only when none is left to start.
  void wait_until(const std::function<bool()>& ready);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable finished_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  unsigned idle_ = 0;     // workers waiting for work
  unsigned waiting_ = 0;  // callers in wait_until
  std::vector<std::thread> threads_;
};

}  // namespace kdr
