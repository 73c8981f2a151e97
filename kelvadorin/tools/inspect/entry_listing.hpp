// The listing `kdr ls` prints, entry by entry, so that a caller can send it
// out in pieces while memory stays bounded whatever the index's size.
//
// Threading: a listing belongs to one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kelvadorin/dat/archive/reader.hpp"

namespace kdr {

// One entry as a JSON object: namespace, file_id, type_id, kind (the type
// id's record kind by name, null for a code without one, "patch-delta" for
// a patch's delta, which only rebuilds a record of that kind), size,
// stored_size, storage ("zstd" or "raw"), and xxh3_64 when a hash is given
// (the hash of the bytes the payload holds now, never a manifest's claim).
nlohmann::ordered_json entry_json(const KdrEntry& entry, std::optional<uint64_t> hash, bool patch_delta = false);

class EntryListing {
 public:
  enum class Format {
    // One line per entry: namespace, file id, type id, size, stored size,
    // storage, and the hash when given.
    Text,
    // One JSON array of entry_json objects, exactly as a two-space indented
    // dump of the whole array shows it.
    Json,
    // One compact entry_json object per line.
    JsonLines,
  };

  explicit EntryListing(Format format) : format_(format) {}

  // Appends the entry's text to `out`. A label's stray bytes print as
  // U+FFFD instead of failing the listing.
  void add(const KdrEntry& entry, std::optional<uint64_t> hash, std::string& out, bool patch_delta = false);
  // Appends what ends the listing (the array's close).
  void finish(std::string& out) const;

 private:
  Format format_;
  uint64_t listed_ = 0;
};

}  // namespace kdr
