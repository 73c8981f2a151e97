// Replaces the global operator new to record the largest single allocation
// made while a probe is alive, so tests can show that counts from the data
// never size storage; a probe can also refuse allocations above a size, as
// a machine short of memory would. Include from exactly one file of a test
// program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace kdr::testing {

struct AllocationProbeState {
  bool active = false;
  size_t largest = 0;
  size_t refused_above = SIZE_MAX;
};

inline AllocationProbeState& allocation_probe_state() {
  static AllocationProbeState state;
  return state;
}

class AllocationProbe {
 public:
  AllocationProbe() { allocation_probe_state() = {true, 0, SIZE_MAX}; }
  ~AllocationProbe() { allocation_probe_state().active = false; }
  AllocationProbe(const AllocationProbe&) = delete;
  AllocationProbe& operator=(const AllocationProbe&) = delete;
  size_t largest() const { return allocation_probe_state().largest; }
  // From now on, while the probe lives, an allocation of more than `bytes` fails.
  void refuse_above(size_t bytes) { allocation_probe_state().refused_above = bytes; }
};

}  // namespace kdr::testing

void* operator new(std::size_t size) {
  auto& state = kdr::testing::allocation_probe_state();
  if (state.active && size > state.largest) state.largest = size;
  if (state.active && size > state.refused_above) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The nothrow form too (temporary buffers of std::stable_sort use it), so
// every plain delete frees what malloc gave.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  auto& state = kdr::testing::allocation_probe_state();
  if (state.active && size > state.largest) state.largest = size;
  if (state.active && size > state.refused_above) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
