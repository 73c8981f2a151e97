// Where the bytes of the archive a sync produces come from, besides the local
// archives: the new archive itself (a local file, or a URL read by ranges) or
// a patch archive made for a known base. The sync operation decides which
// payloads it copies from local archives, after checking them; a source
// supplies the layout of the result and every piece the local archives cannot.
//
// Threading: a source is used by one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelvadorin/dat/archive/format.hpp"
#include "kelvadorin/dat/coding.hpp"
#include "kelvadorin/dat/file_type/integrity_manifest.hpp"
#include "kelvadorin/tools/error.hpp"
#include "kelvadorin/tools/net/multi_range_get.hpp"

namespace kdr {

class KdrReader;

// The archive a sync produces, as its source describes it.
struct SyncLayout {
  uint64_t length = 0;     // of the whole file
  Bytes head;              // bytes [0, 24): the header
  Bytes tail;              // from the metadata block's first byte to the end of the file
  std::vector<KdrEntry> entries;  // the index, in index order
  // The archive's integrity manifest, or null when it has none (then nothing
  // local can be proven equal, and every payload comes from the source).
  std::shared_ptr<const IntegrityManifest> manifest;
  // XXH3-64 of the manifest's decoded bytes as the source gave them: what
  // the manifest's own payload must decode to, since it does not list itself.
  uint64_t manifest_hash = 0;
};

// The local archives of a sync, as a source is shown them before it says
// what it will supply.
struct SyncLocals {
  const KdrReader* target = nullptr;  // null when the target does not exist yet
  std::filesystem::path target_path = {};
  std::vector<const KdrReader*> seeds = {};
};

// One piece of the payload region the source must supply: an entry's stored
// bytes, or bytes no entry covers (kept so the result is the source byte for
// byte).
struct SyncPiece {
  uint64_t offset = 0;
  uint64_t length = 0;
  std::optional<size_t> entry;  // position in SyncLayout::entries, when the piece is a payload
};

// Decoded bytes of an entry some local archive holds with this decoded size
// and hash (XXH3-64, as in the integrity manifest), checked by decoding and
// hashing before they are handed over; nullopt when no local archive has
// one. The key is a hint: a local entry under another key serves as well.
struct LocalEntryQuery {
  ResourceNamespace::Array namespace_{};
  uint32_t file_id = 0;
  uint32_t size = 0;
  uint64_t hash = 0;
};
using LocalEntryLookup = std::function<ToolResult<std::optional<Bytes>>(const LocalEntryQuery&)>;

// Told each supplied piece's bytes, in the order the pieces were given.
using SyncPieceSink = std::function<ToolResult<void>(const SyncPiece&, ByteView stored)>;

struct SyncTraffic {
  uint64_t bytes_received = 0;  // from the network or read from the patch or source file
  uint64_t requests = 0;        // HTTP requests made (0 for local sources)
};

class SyncSource {
 public:
  virtual ~SyncSource() = default;

  virtual const SyncLayout& layout() const = 0;

  // Refuses a target this source cannot bring up to date, naming what
  // differs (a patch made for another base, with no local archive that is
  // that base). Called once, before layout(): a patch learns the layout it
  // leads to here.
  virtual ToolResult<void> check_target(const SyncLocals& locals) = 0;

  // The older entry, found by its decoded size and hash in any local
  // archive, that fetch() builds the payload at `entry` (a position in the
  // layout) from; nullopt when it needs none. A plan checks that one is
  // there before anything is fetched.
  virtual std::optional<LocalEntryQuery> base_of(size_t /*entry*/) const { return std::nullopt; }

  // Supplies `pieces` (ascending by offset, disjoint) to `sink`. A source
  // that builds a piece from an older entry (a patch's delta) asks `local`
  // for that entry's decoded bytes.
  virtual ToolResult<void> fetch(std::span<const SyncPiece> pieces, const LocalEntryLookup& local,
                                 const SyncPieceSink& sink) = 0;

  virtual SyncTraffic traffic() const = 0;

  // The ranges of the source's own file that supplying `pieces` reads: the
  // pieces themselves for the new archive, the patch entry and the carried
  // entries for a patch.
  virtual std::vector<ByteRange> file_ranges(std::span<const SyncPiece> pieces) const {
    std::vector<ByteRange> ranges;
    for (const SyncPiece& p : pieces) ranges.push_back({p.offset, p.length});
    return ranges;
  }

  // Whether the source is a patch (the result is the archive it leads to).
  virtual bool is_patch() const { return false; }

  // Names the version of the bytes fetch() downloads (a served file's
  // validator and length), so that pieces kept from an interrupted run can be
  // used again by the next one for the same version; empty when nothing is
  // downloaded (a local file, a patch) and nothing is worth keeping.
  virtual std::string resume_key() const { return {}; }
};

}  // namespace kdr
