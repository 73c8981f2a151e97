// The payloads a sync may take from local archives (the target's old file
// and any seeds), found by what their decoded bytes are, whatever key holds
// them, and handed over only once decoding and hashing them proves it.
//
// Threading: a LocalEntries belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/tools/error.hpp"
#include "kelvadorin/tools/sync/sync_source.hpp"

namespace kdr {

enum class LocalOrigin { Target, Seed };

struct LocalArchive {
  std::shared_ptr<const KdrReader> reader = {};
  LocalOrigin origin = LocalOrigin::Target;
};

// A file that starts like an archive but does not open as one: a copy of the
// new release cut short (an interrupted cp or download). Its payloads are
// looked for where the new archive's index puts them.
struct CutShortCopy {
  std::shared_ptr<const ByteSource> bytes = {};
  LocalOrigin origin = LocalOrigin::Seed;
};

// Whether `stored`, a payload stored as `entry` says (its flags and
// decoded size), decodes to `size` bytes that hash (XXH3-64) to `hash`.
bool stored_payload_matches(const KdrEntry& entry, ByteView stored, uint32_t size, uint64_t hash);

class LocalEntries {
 public:
  // Indexes the entries of `archives` (earlier ones preferred) whose decoded
  // size is one of `sizes`, by their size and hash: the hash their archive's
  // manifest lists, else hashed from the payload. An entry that cannot be
  // read is left out: it is never used.
  static LocalEntries build(std::vector<LocalArchive> archives, const std::unordered_set<uint32_t>& sizes,
                            std::vector<CutShortCopy> cut_short = {});

  // A local payload stored exactly as `want` is (its flags and stored
  // size), whose decoded bytes have `want`'s size and `hash`: checked now by
  // decoding and hashing it. The same key is tried first, then the bytes a
  // cut-short copy holds at `want`'s own place.
  struct Found {
    size_t archive = 0;
    KdrEntry entry = {};
    LocalOrigin origin = LocalOrigin::Target;
    // XXH3-64 of the stored bytes that were checked: the same bytes read
    // again are known good without decoding them again.
    uint64_t stored_hash = 0;
  };
  std::optional<Found> find_stored(const KdrEntry& want, uint64_t hash) const;
  // The stored bytes of a payload find_stored found.
  ToolResult<Bytes> read_stored(const Found& found) const;

  // The decoded bytes of an entry with the query's size and hash, checked;
  // for a source that builds a payload from an older one.
  ToolResult<std::optional<Bytes>> find_decoded(const LocalEntryQuery& query) const;

 private:
  struct Candidate {
    size_t archive = 0;
    KdrEntry entry = {};
  };
  struct KeyHash {
    size_t operator()(const std::pair<uint32_t, uint64_t>& k) const { return k.second ^ (uint64_t{k.first} << 32); }
  };
  // `length` bytes at `offset`, when the file holds them all.
  static std::optional<Bytes> read_at(const ByteSource& bytes, uint64_t offset, uint32_t length);
  // Candidates for a size and hash, the query's own key first.
  std::vector<Candidate> candidates(uint32_t size, uint64_t hash, const ResourceNamespace::Array& ns,
                                    uint32_t file_id) const;

  std::vector<LocalArchive> archives_;
  std::vector<CutShortCopy> cut_short_;  // Found::archive counts on from archives_.size()
  std::unordered_map<std::pair<uint32_t, uint64_t>, std::vector<Candidate>, KeyHash> by_content_;
};

}  // namespace kdr
