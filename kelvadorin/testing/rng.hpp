// A small deterministic generator (SplitMix64) for the sample world and the
// benchmarks: the same seed always gives the same content, on every machine.
#pragma once

#include <cstdint>

namespace kdr::testing {

struct Rng {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
  uint32_t between(uint32_t lo, uint32_t hi) { return lo + below(hi - lo + 1); }
  float unit() { return static_cast<float>(next() >> 40) / static_cast<float>(1u << 24); }
  float around(float centre, float spread) { return centre + (unit() * 2.0f - 1.0f) * spread; }
};

}  // namespace kdr::testing
