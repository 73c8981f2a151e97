// Running a file operation again when a signal interrupts it (EINTR): the
// one place that decides what counts as interrupted.
#pragma once

#include <cerrno>

#include "kelvadorin/dat/error.hpp"

namespace kdr {

// Whether a file operation failed only because a signal interrupted it.
inline bool interrupted(const IoError& e) { return e.kind == IoError::Kind::Os && e.os_code == EINTR; }

// Runs `operation` (returning an std::expected with an IoError) again for as
// long as a signal interrupts it.
template <class F>
auto retrying(F&& operation) {
  while (true) {
    auto r = operation();
    if (r || !interrupted(r.error())) return r;
  }
}

}  // namespace kdr
