// Damaged archives, made in one place for every reader that must refuse
// them: the C++ reader's tests and the conformance fixtures of the
// JavaScript reader. Each case carries the C++ reader's text for it.
//
// Threading: pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kelvadorin/dat/utils.hpp"

namespace kdr::testing {

// A good archive with two namespaces: vuz/cell (0xA9B4FFFE, "cell") and
// vuz/portal (0x01000001, 64 bytes of 7, compressed; 0x02000001, "raw").
Bytes two_namespace_archive();

// A zstd frame whose header states `stated` content bytes but whose one raw
// block holds only `data`: what a hostile archive puts behind a huge size.
Bytes lying_frame(uint32_t stated, std::string_view data);

struct DamagedAtOpen {
  std::string name;   // short, for file names: "bad-magic"
  std::string what;   // what is wrong, for test messages
  Bytes archive;
  std::string error;  // the reader's display of the open failure, or "opened"
};
// Each check of opening an archive, failing once (and a few near misses that open).
std::vector<DamagedAtOpen> archives_damaged_at_open();

struct DamagedAtRead {
  std::string name;
  std::string what;
  Bytes archive;  // opens; one entry's index record or payload is damaged
  std::string label;
  uint32_t file_id = 0;
  std::string error;  // the reader's display of the failure to read that entry
};
// Each check of reading an entry, failing once.
std::vector<DamagedAtRead> archives_damaged_at_read();

}  // namespace kdr::testing
