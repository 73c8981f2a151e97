// An archive's integrity manifest as the tools use it: read once, and asked
// for an entry's hash before the payload is hashed; and the check of an
// entry's bytes read whole against it.
//
// Threading: a manifest once read is only read, so any number of threads may
// share one; the functions share no state. A WholeEntryCheck belongs to one
// thread.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/dat/archive/writer.hpp"
#include "kelvadorin/dat/file_type/indexed_integrity_manifest.hpp"
#include "kelvadorin/dat/file_type/integrity_manifest.hpp"
#include "kelvadorin/tools/error.hpp"

namespace kdr {

// The archive's manifest (the reader's, read once per reader and shared);
// null when it has none, an error when it has a broken one or one stored
// under another type id.
ToolResult<std::shared_ptr<const IntegrityManifest>> read_integrity_manifest(const KdrReader& reader);

// The same checks, without keeping the manifest: the index-order form is
// read page by page, for a long-lived reader that then checks entry by entry.
ToolResult<void> check_integrity_manifest(const KdrReader& reader);

// Why the manifest's index entry is not one, or nullopt when it is: an entry
// under the manifest's key with another type id is some other record, and
// trusting it as the manifest would vouch for bytes nobody hashed.
std::optional<std::string> integrity_manifest_entry_problem(const KdrEntry& entry);

// The file id of the manifest an index holds: the index-order form's when
// it has that entry (it is the one readers check against), else the first's.
uint32_t integrity_manifest_id_in(std::span<const KdrEntry> index);

// Whether the key is a manifest's own entry (either form), which no manifest lists.
bool is_integrity_manifest_key(std::string_view namespace_label, uint32_t file_id);

// Whether the key is one of the entries that writing a manifest makes (the
// manifests and the index page map): they describe one archive's index, so
// a copy never carries them, and a comparison of two archives skips them.
bool is_written_with_integrity(std::string_view namespace_label, uint32_t file_id);

// The XXH3-64 of an entry's decoded bytes: the manifest's when it lists the
// entry with the index's type id and size, else hashed from the payload as
// it streams (then `hashed` counts one more).
ToolResult<uint64_t> entry_integrity_hash(const KdrReader& reader, const KdrEntry& entry,
                                          const IntegrityManifest* manifest, uint64_t* hashed = nullptr);

// The check of an entry's decoded bytes, read whole, against the XXH3-64 the
// archive's integrity manifest lists for it: begun before the first byte,
// given every piece in order, finished after the last. An entry the manifest
// does not list, or an archive without one, passes unchecked.
class WholeEntryCheck {
 public:
  // Fails, naming the entry of `archive` (its path, URL or served name; empty
  // for a caller with no name for it, whose messages then begin with the key), when
  // the reader's manifest cannot be read: "world.kdr: vuz/portal:0x06000001
  // cannot be checked: the integrity manifest ..." (Corruption), or the read
  // failure as the entry lookup words it.
  static ToolResult<WholeEntryCheck> begin(const KdrReader& reader, const KdrEntry& entry, std::string_view archive);
  // Whether the manifest lists the entry, so that its bytes are checked.
  bool checks() const { return expected_.has_value(); }
  void update(ByteView piece);
  // Corruption when the bytes given are not the ones the manifest lists:
  //   "world.kdr: vuz/portal:0x06000001: its bytes do not match the integrity
  //    manifest: they hash to 0123456789abcdef, the manifest lists fedcba9876543210"
  ToolResult<void> finish() const { return finish(hasher_ ? hasher_->digest() : 0); }
  // finish, for a caller that hashed the bytes itself.
  ToolResult<void> finish(uint64_t hash) const;

 private:
  WholeEntryCheck(const KdrEntry& entry, std::string_view archive, std::optional<uint64_t> expected);
  KdrEntry entry_;
  std::string archive_;
  std::optional<uint64_t> expected_;
  std::optional<IntegrityHasher> hasher_;
};

// The hash the manifest lists for each record of `index` (in index order),
// from its `records` (in key order), as the index page map counts them: 0
// where it lists none, and for the entries written with the manifest.
std::vector<uint64_t> page_map_hashes(std::span<const KdrEntry> index, std::span<const IntegrityRecord> records);

// The index page map of an archive whose index is `index` (in index order)
// and whose manifest lists `records` (in key order): the map is a function
// of the two, so whoever has them can build it again rather than carry it.
Bytes build_index_page_map(std::span<const KdrEntry> index, std::span<const IntegrityRecord> records);

// What add_integrity_manifest wrote.
struct AddedIntegrity {
  size_t entries = 0;          // the index page map and the manifest
  uint64_t bytes = 0;          // their sizes together
  uint64_t manifest_size = 0;
  uint64_t manifest_hash = 0;  // XXH3-64 of the manifest's bytes
};

// Adds the integrity manifest of an archive whose other entries are
// `records` (any order, distinct keys; one per entry added so far) as the
// last entries before finish(): the index page map of the finished index,
// then the index-order manifest, both stored raw so that a reader can
// address a page of either, the manifest last so that its directory lies
// just before the metadata.
Result<AddedIntegrity> add_integrity_manifest(KdrStreamWriter& writer, std::vector<IntegrityRecord> records);

// WholeEntryCheck over bytes already read whole.
ToolResult<void> check_whole_entry(const KdrReader& reader, const KdrEntry& entry, ByteView bytes,
                                   std::string_view archive);

// The same, for a caller that hashed the entry's decoded bytes itself.
ToolResult<void> check_entry_hash(const KdrReader& reader, const KdrEntry& entry, uint64_t hash,
                                  std::string_view archive);

}  // namespace kdr
