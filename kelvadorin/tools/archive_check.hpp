// Verification of every entry of an archive.
#pragma once

#include <string>
#include <vector>

#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/tools/error.hpp"

namespace kdr {

struct VerifyReport {
  uint64_t entries = 0;
  uint64_t bytes = 0;  // decoded resource bytes read back
  std::vector<std::string> failures;
  bool ok() const { return failures.empty(); }
};

// Looks up and reads every entry through the reader's own find and read
// path, and checks what the reader relies on without checking: the index is
// strictly sorted, every record's namespace is its span's, and payloads lie
// between the header and the metadata block without overlapping.
VerifyReport verify_archive(const KdrReader& reader);

}  // namespace kdr
