/*
 * The constructor adds the four interrupting signals to the calling thread's blocked mask and
 * saves the previous mask. The destructor restores that saved mask.
 */
#include "kelvadorin/tools/base/interrupts_blocked.hpp"

#include <pthread.h>

#include <initializer_list>

namespace kdr {

InterruptsBlocked::InterruptsBlocked() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, &old_);
}

InterruptsBlocked::~InterruptsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

}  // namespace kdr
