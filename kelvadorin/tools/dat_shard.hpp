// The boot shard tool module: which resources a client needs to start at a
// spawn landblock, and the shard archive that holds them.
//
// Threading: calls share no state, so separate calls may run on separate
// threads; the objects a call is given belong to it while it runs.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/dat/coding.hpp"
#include "kelvadorin/dat/file_type/dat_file_type.hpp"
#include "kelvadorin/dat/file_type/integrity_manifest.hpp"
#include "kelvadorin/dat/file_type/spell_table.hpp"
#include "kelvadorin/dat/file_type/table_ids.hpp"
#include "kelvadorin/dat/file_type/motion_kinematics.hpp"
#include "kelvadorin/dat/manifest.hpp"
#include "kelvadorin/dat/resource_namespace.hpp"
#include "kelvadorin/dat/utils.hpp"
#include "kelvadorin/dat/walk.hpp"
#include "kelvadorin/tools/error.hpp"
#include "kelvadorin/tools/id_text.hpp"
#include "kelvadorin/tools/run/run_options.hpp"

namespace kdr {

inline constexpr uint32_t UI_FONT_ID = 0x40000000;
inline constexpr uint32_t UI_FONT_ATLAS_FG_ID = 0x06005EE5;
inline constexpr uint32_t UI_FONT_ATLAS_BG_ID = 0x06005EE6;

inline constexpr uint32_t DEFAULT_SPAWN_LANDBLOCK = 0xA9B4;
inline constexpr uint32_t MAX_LANDBLOCK_ID = 0xFFFF;

// The one check of a spawn landblock, for the command line and the shard
// alike: "spawn 0x10000 is not a landblock id: landblock ids run from 0x0000
// to 0xFFFF", or nothing when it is one.
std::optional<std::string> spawn_landblock_error(uint32_t spawn);
// A spawn given as text: parse_hex_u32's message, or spawn_landblock_error's.
std::expected<uint32_t, std::string> parse_spawn_landblock(std::string_view text);

// The portal records every keep set holds, in the order they are added.
inline constexpr std::array<uint32_t, 9> BOOT_PORTAL_ESSENTIALS = {
    CharGen::FILE_ID,   MICRO_TABLE_0E000007_ID,  SkillTable::FILE_ID, SpellTable::FILE_ID, XpTable::FILE_ID,
    MotionKinematics::FILE_ID, UI_FONT_ID, UI_FONT_ATLAS_FG_ID, UI_FONT_ATLAS_BG_ID};

// Record bytes keyed by (namespace label, file id), in byte-wise label order.
using Bundle = std::map<std::pair<std::string, uint32_t>, Bytes>;

// A ResourceSource over a bundle it borrows and never changes.
class BundleSource : public ResourceSource {
 public:
  explicit BundleSource(const Bundle& bundle) : bundle_(bundle) {}
  // A copy of the stored bytes, or DatError::Other
  // "BundleSource: missing {namespace}:0x{XXXXXXXX}".
  Result<Bytes> get_file_by_key(const ResourceKey& key) const override;

 private:
  const Bundle& bundle_;
};

// The keep set: the same key and set type as the walk's visited set.
using KeepSet = VisitedSet;

// The landblocks within one step of `spawn` on the 256 × 256 grid (no
// wrapping), ordered by first then second coordinate: 9, 6 on an edge, 4 in
// a corner.
std::vector<uint32_t> spawn_neighborhood_cells(uint32_t spawn);

// Whether the key belongs to the fixed part of the keep set: one of the nine
// portal essentials, or the 0xFFFF / 0xFFFE record of a neighbourhood
// landblock. Anything else is false.
bool is_boot_essential(std::string_view namespace_label, uint32_t file_id, uint32_t spawn);

// Essentials, the neighbourhood's two cell keys per landblock, and every
// portal resource walked from the objects and buildings of each decodable
// landblock info record. Never fails.
KeepSet compute_boot_keep_set(const Bundle& bundle, uint32_t spawn);
// The same over any source; the landblock info records are fetched through it.
KeepSet compute_boot_keep_set(const ResourceSource& source, uint32_t spawn);

// The keys in (namespace, file id) order.
std::vector<WalkKey> sorted_keys(const KeepSet& keys);

// One key of the keep set, and whether the input holds it.
struct ShardKey {
  std::string label;
  uint32_t file_id = 0;
  bool present = false;
};

// One entry a shard copies: its label as the input's validated metadata
// gives it (never the index record's own namespace bytes), and its record.
struct ShardEntry {
  std::string label;
  KdrEntry entry;
};

// What the boot shard of one archive holds, decided over an open reader
// before anything is written.
struct ShardPlan {
  std::string input;  // how messages name the input archive
  uint32_t spawn = 0;
  std::vector<uint32_t> landblocks;  // the neighbourhood, in list order
  std::vector<ShardKey> keys;        // the whole keep set, in (namespace, file id) order
  // Present keys of the set and every entry of the core namespace but the
  // input's own manifest, in index order.
  std::vector<ShardEntry> entries;
  // The input's manifest, which vouches for every byte copied.
  std::shared_ptr<const IntegrityManifest> input_manifest;
  // Whether the shard carries a manifest of exactly its own entries.
  bool integrity = false;
  uint64_t source_reads = 0;  // fetches made while computing the keep set
  uint64_t bytes_in = 0;      // input archive length
  // Why the shard will hold only the essentials, when it will: the input has
  // no vuz/portal or vuz/cell namespace, or not the spawn's landblock.
  std::vector<std::string> warnings;

  uint64_t missing_keys() const;
  // The keep set as `keys_out` gets it: one "namespace 0x%08X present|missing" line each.
  std::string keep_set_lines() const;
};

// The plan of the boot shard of `reader` at `spawn`, named `input` in
// messages. `integrity` gives the shard a manifest even when the input has
// none. Fails on a spawn above 0xFFFF (Validation), an index that cannot be
// read, or an input manifest that cannot be (the manifest is checked here,
// its entries when they are copied).
ToolResult<ShardPlan> plan_boot_shard(const KdrReader& reader, uint32_t spawn, bool integrity, std::string input);

// The keep set of `plan` as the JSON document every front end gives it
// ({"format": "kdr-shard-keys", "version", "spawn", "keys": [{"namespace",
// "file_id", "present"}]}), two-space indented, ending in a newline.
std::string shard_keys_document(const ShardPlan& plan);

struct ShardSummary {
  uint32_t spawn = 0;
  std::vector<uint32_t> landblocks;  // the neighbourhood, in list order
  uint64_t keys_in_set = 0;
  uint64_t missing_keys = 0;  // keys of the set the input lacks
  std::map<std::string, uint64_t> entries_per_namespace;  // written, core entries included
  uint64_t entries_written = 0;
  uint64_t source_reads = 0;  // fetches made while computing the keep set
  uint64_t bytes_in = 0;      // input archive length
  uint64_t bytes_out = 0;     // shard archive length
  bool integrity = false;     // whether the shard carries a manifest
  // The whole keep set as `keys_out` gets it, for a caller that writes it elsewhere.
  std::string keep_set;
  std::vector<std::string> warnings;  // the plan's
};

// Writes the shard `plan` describes, from the reader it was made over, into
// `sink`, which starts empty, stays the caller's and is not closed: the
// planned entries with namespace, id, type id and bytes as in the input,
// then the shard's manifest when the plan has one. Every entry copied is
// first checked against the input's manifest (a mismatch fails, naming the
// entry). Each payload is copied as the input stores it, once proven to hold
// exactly its size (a compressed one decoded piece by piece, in bounded
// memory): a payload that does not is a failure naming the entry. Writer
// failures are KdrWrite errors naming `out`. On failure the sink holds an
// unfinished archive. `run`: compression threads for the shard's manifest
// (the bytes are the same for every count) and progress by the decoded bytes
// of the entries copied so far out of all to copy; its file system is unused.
ToolResult<ShardSummary> write_shard_plan(const KdrReader& reader, const ShardPlan& plan, ByteSink& sink,
                                          const std::filesystem::path& out, const RunOptions& run = {});

struct ShardRequest {
  std::filesystem::path input;  // the archive to cut from
  std::filesystem::path out;
  uint32_t spawn = DEFAULT_SPAWN_LANDBLOCK;
  std::optional<std::filesystem::path> keys_out;
  // Gives the shard an integrity manifest even when the input has none.
  bool integrity = false;
};

// Writes the boot shard of the input archive at `spawn` to `out`: every key
// of the keep set the input holds and every entry of the core namespace
// (plan_boot_shard, write_shard_plan). With `keys_out`, also writes the
// whole keep set sorted, one "namespace 0x%08X present|missing" line each.
// Both outputs are checked before any work (check_output_path) and committed
// together: a failure leaves both as they were. The commit holds the shard
// folder's lock (lock_folder, waiting its turn), so two shards written onto
// the same outputs at once leave the shard and the keys of one of them. A spawn above 0xFFFF is a
// Validation error. The input's integrity manifest is never copied: the
// shard gets a manifest of exactly its own entries when the input has one or
// `integrity` is set.
// `run`: compression threads (the shard's bytes are the same for every
// count), progress by the decoded bytes of the entries copied, and where the
// input is read and the outputs written.
ToolResult<ShardSummary> write_boot_shard(const ShardRequest& request, const RunOptions& run = {});

}  // namespace kdr
