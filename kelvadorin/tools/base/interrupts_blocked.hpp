// Keeping the interrupting signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT) off a
// thread.
//
// Threading: an InterruptsBlocked acts on the thread that makes it and must
// end on that thread.
#pragma once

#include <signal.h>

namespace kdr {

// Blocks the interrupting signals of the calling thread for its lifetime.
// Uses: making a temporary file and registering it for removal as one step
// an interrupt handler never splits; committing outputs, whose renames the
// handler must not split either; and starting threads, which begin with
// their creator's mask, so that such a handler never runs on a worker while
// the thread that started it is inside such a step.
class InterruptsBlocked {
 public:
  InterruptsBlocked();
  ~InterruptsBlocked();
  InterruptsBlocked(const InterruptsBlocked&) = delete;
  InterruptsBlocked& operator=(const InterruptsBlocked&) = delete;

 private:
  sigset_t old_;
};

}  // namespace kdr
