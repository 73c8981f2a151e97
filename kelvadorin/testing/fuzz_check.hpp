// How fuzz targets state the properties they check: a broken one stops the
// run (libFuzzer keeps the input as a crash) with a message saying what was
// violated, where, and the condition as written.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace kdr::testing {

[[noreturn]] inline void fuzz_check_failed(const char* what, const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: fuzz check failed: %s (%s)\n", file, line, what, condition);
  std::fflush(stderr);
  std::abort();
}

}  // namespace kdr::testing

#define FUZZ_CHECK(condition, what) \
  ((condition) ? (void)0 : ::kdr::testing::fuzz_check_failed((what), #condition, __FILE__, __LINE__))
