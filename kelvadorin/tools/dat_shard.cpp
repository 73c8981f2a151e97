/*
 * Builds a boot shard: a smaller archive holding what a client needs to start near one spawn
 * landblock. plan_boot_shard reads an input archive and computes the keep set: the fixed portal
 * essentials, the two fixed records of the spawn landblock and its in-map neighbours, and whatever
 * walk_model reaches from their objects and buildings. It resolves that set to sorted index
 * entries, together with the whole core namespace. write_shard_plan then copies each entry's
 * stored bytes through a writer, checks them against the input's integrity manifest and optionally
 * adds a new manifest. write_boot_shard validates, plans, writes to an atomic output, then locks
 * the folder and commits.
 */
#include "kelvadorin/tools/dat_shard.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kelvadorin/dat/archive/archive_source.hpp"
#include "kelvadorin/dat/archive/writer.hpp"
#include "kelvadorin/dat/file_type/integrity_manifest.hpp"
#include "kelvadorin/dat/internal/writer_access.hpp"
#include "kelvadorin/dat/landblock.hpp"
#include "kelvadorin/tools/input/archive_open.hpp"
#include "kelvadorin/tools/net/archive_url.hpp"
#include "kelvadorin/tools/inspect/integrity.hpp"
#include "kelvadorin/tools/inspect/report_json.hpp"
#include "kelvadorin/tools/io/atomic_output.hpp"
#include "kelvadorin/tools/run/archive_writer.hpp"
#include "kelvadorin/dat/internal/propagate.hpp"

namespace kdr {

// Returns the message for a spawn above MAX_LANDBLOCK_ID and nothing otherwise;
// parse_spawn_landblock, plan_boot_shard and write_boot_shard each call it before doing any work.
std::optional<std::string> spawn_landblock_error(uint32_t spawn) {
  if (spawn <= MAX_LANDBLOCK_ID) return std::nullopt;
  return fmt::format("spawn 0x{:X} is not a landblock id: landblock ids run from 0x0000 to 0x{:04X}", spawn,
                     MAX_LANDBLOCK_ID);
}

std::expected<uint32_t, std::string> parse_spawn_landblock(std::string_view text) {
  auto spawn = parse_hex_u32(text);
  // A parse failure is returned as it is; only a value that parsed gets the range check.
  if (!spawn) return spawn;
  if (auto error = spawn_landblock_error(*spawn)) return std::unexpected(std::move(*error));
  return spawn;
}

Result<Bytes> BundleSource::get_file_by_key(const ResourceKey& key) const {
  // The key's namespace view is turned into an owned string to form the map's (label, id) key; a
  // key not in the bundle is reported as a DatError rather than as an empty payload.
  auto it = bundle_.find(std::pair<std::string, uint32_t>(std::string(key.namespace_), key.file_id));
  if (it == bundle_.end())
    return std::unexpected(DatError::other(fmt::format("BundleSource: missing {}:0x{:08X}", key.namespace_, key.file_id)));
  return it->second;
}

std::vector<uint32_t> spawn_neighborhood_cells(uint32_t spawn) {
  // x is taken from the high byte and y from the low byte, and only the low 16 bits of spawn are
  // looked at. Example: spawn 0x1234 gives x0 0x12, y0 0x34 and the nine cells 0x1133 through
  // 0x1335, with x varying slowest.
  const int x0 = static_cast<int>((spawn >> 8) & 0xFF);
  const int y0 = static_cast<int>(spawn & 0xFF);
  std::vector<uint32_t> cells;
  cells.reserve(9);
  for (int dx = -1; dx <= 1; ++dx) {
    int x = x0 + dx;
    // Neighbours past the map's edge are skipped rather than wrapped, so a corner spawn such as
    // 0x0000 yields only four cells: 0x0000, 0x0001, 0x0100 and 0x0101.
    if (x < 0 || x > 255) continue;
    for (int dy = -1; dy <= 1; ++dy) {
      int y = y0 + dy;
      if (y < 0 || y > 255) continue;
      cells.push_back(static_cast<uint32_t>((x << 8) | y));
    }
  }
  return cells;
}

bool is_boot_essential(std::string_view namespace_label, uint32_t file_id, uint32_t spawn) {
  // A portal file counts only if it is listed in BOOT_PORTAL_ESSENTIALS; a namespace other than
  // portal or cell is never essential.
  if (namespace_label == VUZ_PORTAL_NAMESPACE)
    return std::ranges::find(BOOT_PORTAL_ESSENTIALS, file_id) != BOOT_PORTAL_ESSENTIALS.end();
  if (namespace_label != VUZ_CELL_NAMESPACE) return false;
  // The two fixed records of each landblock; its other cells are never essential.
  const DatFileType kind = dat_file_type_of(DatSource::Cell, file_id);
  if (kind != DatFileType::Landblock && kind != DatFileType::LandblockInfo) return false;
  const std::vector<uint32_t> cells = spawn_neighborhood_cells(spawn);
  // The landblock is the id's top 16 bits, so a record qualifies when it belongs to the spawn or
  // to one of its in-map neighbours.
  return std::ranges::find(cells, file_id >> 16) != cells.end();
}

KeepSet compute_boot_keep_set(const ResourceSource& source, uint32_t spawn) {
  KeepSet keep;
  // Essentials go in first, so every walk treats them as visited and stops there.
  for (uint32_t id : BOOT_PORTAL_ESSENTIALS) keep.emplace(std::string(VUZ_PORTAL_NAMESPACE), id);
  const std::vector<uint32_t> cells = spawn_neighborhood_cells(spawn);
  for (uint32_t lb : cells) {
    // Both fixed records of every neighbourhood cell are kept whether or not the input holds them;
    // plan_boot_shard later marks the absent ones missing.
    keep.emplace(std::string(VUZ_CELL_NAMESPACE), (lb << 16) | LANDBLOCK_RECORD_LOW);
    keep.emplace(std::string(VUZ_CELL_NAMESPACE), (lb << 16) | LANDBLOCK_INFO_LOW);
  }
  for (uint32_t lb : cells) {
    // A missing or undecodable info record only means nothing is walked from it.
    auto bytes = source.get_file_by_key(ResourceKey{VUZ_CELL_NAMESPACE, (lb << 16) | LANDBLOCK_INFO_LOW});
    if (!bytes) continue;
    auto info = LandblockInfo::unpack(*bytes);
    if (!info) continue;
    // Every static object and building model in the info is walked from depth 0, and walk_model is
    // given keep to add to.
    for (const Stab& stab : info->objects) walk_model(source, stab.id, keep, 0);
    for (const BuildInfo& building : info->buildings) walk_model(source, building.model_id, keep, 0);
  }
  return keep;
}

KeepSet compute_boot_keep_set(const Bundle& bundle, uint32_t spawn) {
  // Wraps the in-memory bundle as a ResourceSource, so the same walk runs over it as over an
  // archive.
  return compute_boot_keep_set(BundleSource(bundle), spawn);
}

std::vector<WalkKey> sorted_keys(const KeepSet& keys) {
  // Copies the set out and sorts it, giving a fixed order whatever the set's own iteration order
  // is.
  std::vector<WalkKey> out(keys.begin(), keys.end());
  std::ranges::sort(out);
  return out;
}

uint64_t ShardPlan::missing_keys() const {
  // Counts the keys whose present flag is false, using present as the projection.
  return static_cast<uint64_t>(std::ranges::count(keys, false, &ShardKey::present));
}

std::string ShardPlan::keep_set_lines() const {
  // Writes one line per key in plan order; for example, a present key with id 0x12 prints as its
  // label, 0x00000012 and present.
  std::string lines;
  for (const ShardKey& key : keys)
    lines += fmt::format("{} 0x{:08X} {}\n", key.label, key.file_id, key.present ? "present" : "missing");
  return lines;
}

namespace {

// Why nothing but the essentials is kept: a shard a client cannot start
// from, said rather than left to be found.
std::vector<std::string> essentials_only_warnings(const KdrReader& reader, const ShardPlan& plan) {
  std::vector<std::string> warnings;
  bool has_cells = false;
  // The portal and cell namespaces are checked separately. A missing portal namespace means none
  // of the essentials survive, while a missing cell namespace leaves only the portal essentials.
  for (std::string_view label : {VUZ_PORTAL_NAMESPACE, VUZ_CELL_NAMESPACE}) {
    const bool held = std::ranges::any_of(reader.namespaces(),
                                          [&](const auto& span) { return span.namespace_label() == label; });
    if (label == VUZ_CELL_NAMESPACE) has_cells = held;
    if (!held)
      warnings.push_back(fmt::format("{} has no {} namespace: the shard holds {}", plan.input, label,
                                     label == VUZ_CELL_NAMESPACE ? "only the essentials"
                                                                 : "none of the essentials a client starts with"));
  }
  // held(true) asks whether any present cell key lies in the spawn landblock itself, and
  // held(false) whether any present cell key exists at all. The spawn warning fires only when a
  // cell namespace exists, since its absence was already warned about above.
  auto held = [&](bool spawn_only) {
    return std::ranges::any_of(plan.keys, [&](const ShardKey& key) {
      return key.present && key.label == VUZ_CELL_NAMESPACE && (!spawn_only || key.file_id >> 16 == plan.spawn);
    });
  };
  if (has_cells && !held(true))
    warnings.push_back(fmt::format("the spawn landblock 0x{:04X} is not in {}: the shard holds only the essentials{}",
                                   plan.spawn, plan.input, held(false) ? " and what its neighbours hold" : ""));
  return warnings;
}

// The folder `target` is put in, open and locked until it goes: two shards
// onto the same outputs then commit one after the other.
ToolResult<std::shared_ptr<const Folder>> lock_output_folder(FileSystem& fs, const std::filesystem::path& target) {
  // A bare file name has no parent path, so the current folder is opened and locked instead.
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
  auto folder = fs.open_folder(dir);
  // Replaces the error's message with one that names the step and the folder, keeping the error's
  // own description.
  auto failed = [&](std::string_view what, IoError e) {
    e.message = fmt::format("cannot {} folder {}: {}", what, dir.string(), e.description());
    return ToolError(std::move(e));
  };
  if (!folder) return std::unexpected(failed("open", folder.error()));
  if (auto locked = lock_folder(**folder, FolderLock::ExclusiveWaiting); !locked)
    return std::unexpected(failed("lock", locked.error()));
  return std::move(*folder);
}

}  // namespace

std::string shard_keys_document(const ShardPlan& plan) {
  // Keys keep plan order, which is sorted. Ids are written as eight-digit hex strings and the
  // spawn as four digits, such as 0x00A1.
  nlohmann::ordered_json keys = nlohmann::ordered_json::array();
  for (const ShardKey& k : plan.keys) {
    nlohmann::ordered_json key;
    key["namespace"] = k.label;
    key["file_id"] = fmt::format("0x{:08X}", k.file_id);
    key["present"] = k.present;
    keys.push_back(std::move(key));
  }
  nlohmann::ordered_json doc = document_start(SHARD_KEYS_DOCUMENT);
  doc["spawn"] = fmt::format("0x{:04X}", plan.spawn);
  doc["keys"] = std::move(keys);
  // The appended newline ends the document's last line.
  return dump_report(doc) + "\n";
}

ToolResult<ShardPlan> plan_boot_shard(const KdrReader& reader, uint32_t spawn, bool integrity, std::string input) {
  // Rejects a bad spawn before anything is read.
  if (auto error = spawn_landblock_error(spawn)) return std::unexpected(ToolError::validation(std::move(*error)));
  ShardPlan plan;
  plan.input = std::move(input);
  plan.spawn = spawn;
  plan.landblocks = spawn_neighborhood_cells(spawn);
  plan.bytes_in = reader.file_length();

  // Reads made through this source during the walk are counted into source_reads.
  KdrReaderSource source(reader);
  const std::vector<WalkKey> keys = sorted_keys(compute_boot_keep_set(source, spawn));
  plan.source_reads = source.reads();

  // Present keys of the set, then the whole core namespace. Labels come from
  // the keys and the validated metadata, never from the index records' own
  // namespace bytes.
  plan.keys.reserve(keys.size());
  for (const auto& [label, id] : keys) {
    auto entry = reader.find_entry_in_namespace(label, id);
    const bool present = entry.has_value();
    // NotFound marks a key missing and the loop goes on; any other lookup failure aborts the plan
    // with that key's id.
    if (!present && !entry.error().is<DatError::NotFound>())
      return std::unexpected(ToolError(ToolError::DatRead{id, entry.error()}));
    if (present) plan.entries.push_back({label, *entry});
    plan.keys.push_back({label, id, present});
  }
  for (const KdrNamespaceIndexEntry& span : reader.namespaces()) {
    if (span.namespace_label() != CORE_NAMESPACE) continue;
    auto it = reader.entries(span);
    while (true) {
      // next yields an error, an empty value at the end of the span, or the next entry; an error
      // is reported with id 0 because no entry id is known.
      auto next = it.next();
      if (!next) return std::unexpected(ToolError(ToolError::DatRead{0, next.error()}));
      if (!*next) break;
      plan.entries.push_back({std::string(span.namespace_label()), **next});
    }
  }
  // Index order: the same input gives the same bytes. Labels compare as
  // their zero-padded bytes do.
  std::ranges::sort(plan.entries, [](const ShardEntry& a, const ShardEntry& b) {
    return a.label != b.label ? a.label < b.label : a.entry.file_id < b.entry.file_id;
  });

  // The input's manifest, when it has one, vouches for every byte copied; it
  // and the index page map describe the input alone and are never copied.
  // The reader's, read once whatever else reads it.
  auto manifest = read_integrity_manifest(reader);
  if (!manifest) return std::unexpected(manifest.error().prefixed(plan.input));
  plan.input_manifest = std::move(*manifest);
  // Entries that is_written_with_integrity picks out are dropped, core ones included;
  // write_shard_plan adds a fresh manifest at the end when integrity is on.
  std::erase_if(plan.entries, [](const ShardEntry& e) {
    return is_written_with_integrity(e.label, e.entry.file_id);
  });
  // An input with a manifest forces integrity on, so every copied entry is hashed and can be
  // checked against that manifest.
  plan.integrity = plan.input_manifest != nullptr || integrity;
  // Warnings come last because they look at the finished key list.
  plan.warnings = essentials_only_warnings(reader, plan);
  return plan;
}

namespace {

// Lends the caller's sink to a writer, which owns the sink it is given, and
// measures the archive: the furthest byte written is its length. Closing is
// left to the sink's owner.
class LentSink final : public ByteSink {
 public:
  // length belongs to the caller and outlives this wrapper; the writer only ever sees the wrapper.
  explicit LentSink(ByteSink& inner, uint64_t& length) : inner_(inner), length_(length) {}
  IoResult<size_t> write_some(ByteView data) override {
    auto n = inner_.write_some(data);
    if (n) {
      // at_ assumes the inner sink starts at offset 0 and follows seeks. Example: write 100 bytes
      // (length 100), seek to 10, write 4; at_ becomes 14 and length stays 100.
      at_ += *n;
      length_ = std::max(length_, at_);
    }
    return n;
  }
  // Position comes from the inner sink; at_ changes only on a successful write or seek.
  IoResult<uint64_t> position() override { return inner_.position(); }
  IoResult<void> seek(uint64_t offset) override {
    auto sought = inner_.seek(offset);
    if (sought) at_ = offset;
    return sought;
  }

 private:
  ByteSink& inner_;
  uint64_t& length_;
  uint64_t at_ = 0;
};

// Why a copied entry does not match the input's manifest, or nothing when it does.
std::optional<std::string> manifest_mismatch(const IntegrityManifest& manifest, const IntegrityRecord& record) {
  // find matches on namespace and id. The later checks name the first of type and size that
  // differs, and any other difference is put down to the hash.
  const IntegrityRecord* vouched = manifest.find(record.namespace_, record.file_id);
  if (vouched && *vouched == record) return std::nullopt;
  if (!vouched) return "the manifest does not list it";
  if (vouched->type_id != record.type_id)
    return fmt::format("type id 0x{:08X}, manifest says 0x{:08X}", record.type_id, vouched->type_id);
  if (vouched->size != record.size) return fmt::format("{} bytes, manifest says {}", record.size, vouched->size);
  return "its bytes hash differently";
}

}  // namespace

ToolResult<ShardSummary> write_shard_plan(const KdrReader& reader, const ShardPlan& plan, ByteSink& sink,
                                          const std::filesystem::path& out, const RunOptions& run) {
  ShardSummary summary;
  summary.spawn = plan.spawn;
  summary.landblocks = plan.landblocks;
  summary.keys_in_set = plan.keys.size();
  summary.missing_keys = plan.missing_keys();
  summary.source_reads = plan.source_reads;
  summary.bytes_in = plan.bytes_in;
  summary.integrity = plan.integrity;
  std::vector<IntegrityRecord> shard_records;

  uint64_t length = 0;  // outlives the writer, which may still write while it goes
  // Every writer failure is reported against out, the path the user gave.
  auto writer_failure = [&](const DatError& e) { return ToolError(ToolError::KdrWrite{out, e.display()}); };
  auto writer = start_archive_writer(std::make_unique<LentSink>(sink, length),
                                     WriterOptions{.threads = run.thread_count()});
  if (!writer) return std::unexpected(writer_failure(writer.error()));
  uint64_t copy_total = 0, copied = 0;
  // The total is summed only when a progress callback is set.
  if (run.progress)
    for (const ShardEntry& c : plan.entries) copy_total += c.entry.size;
  for (const ShardEntry& c : plan.entries) {
    // Each payload is read as it is stored, once proven: a raw one is its
    // size, a compressed one decodes piece by piece to exactly its size. No
    // size an entry merely claims sizes memory. A compressed frame is copied
    // as it is; a raw payload goes through the writer like any add, so it is
    // compressed when that saves space, as a shard of an archive written
    // without compression always was.
    if (!c.entry.is_zstd() && c.entry.comp_size != c.entry.size)
      return std::unexpected(ToolError::validation(
          fmt::format("{}:0x{} in {} is stored raw in {} bytes but its size is {}; the shard was not written", c.label,
                      hex_id(c.entry.file_id), plan.input, c.entry.comp_size, c.entry.size)));
    // With integrity off the hasher is fed nothing and the digest is 0. For plans from
    // plan_boot_shard a manifest check then cannot happen, since an input manifest turns integrity
    // on.
    IntegrityHasher hasher;
    auto stored = reader.read_stored_entry(c.entry, [&](ByteView piece) -> Status {
      if (plan.integrity) hasher.update(piece);
      return {};
    });
    if (!stored) return std::unexpected(ToolError(ToolError::DatRead{c.entry.file_id, stored.error()}));
    // The label is turned back into namespace bytes so the record compares with the manifest's
    // own. Size is the entry's decoded size, not its stored one.
    const IntegrityRecord record{ResourceNamespace::create(c.label)->bytes(), c.entry.file_id, c.entry.type_id,
                                 c.entry.size, plan.integrity ? hasher.digest() : 0};
    if (plan.input_manifest)
      if (auto mismatch = manifest_mismatch(*plan.input_manifest, record))
        return std::unexpected(ToolError::validation(
            fmt::format("{}:0x{} in {} does not match its integrity manifest ({}); the shard was not written", c.label,
                        hex_id(c.entry.file_id), plan.input, *mismatch)));
    if (plan.integrity) shard_records.push_back(record);
    auto added = c.entry.is_zstd() ? KdrWriterAccess::write_stored(*writer, c.label, c.entry.file_id, c.entry.type_id,
                                                                   true, std::move(*stored), c.entry.size)
                                   : writer->add(c.label, c.entry.file_id, c.entry.type_id, std::move(*stored));
    if (!added) return std::unexpected(writer_failure(added.error()));
    // Counts go under each copied label; the manifest's own entries are added to the core count
    // below.
    ++summary.entries_per_namespace[c.label];
    ++summary.entries_written;
    // Progress advances by decoded size, matching how copy_total was summed.
    if (run.progress) run.progress(copied += c.entry.size, copy_total);
  }
  if (plan.integrity) {
    if (auto added = add_integrity_manifest(*writer, std::move(shard_records)); !added)
      return std::unexpected(writer_failure(added.error()));
    else {
      // Manifest entries are booked under the core namespace in the summary.
      summary.entries_per_namespace[std::string(CORE_NAMESPACE)] += added->entries;
      summary.entries_written += added->entries;
    }
  }
  if (auto done = std::move(*writer).finish(); !done) return std::unexpected(writer_failure(done.error()));
  // bytes_out is read only after finish, once every write has gone through LentSink.
  summary.bytes_out = length;
  summary.keep_set = plan.keep_set_lines();
  summary.warnings = plan.warnings;
  return summary;
}

ToolResult<ShardSummary> write_boot_shard(const ShardRequest& request, const RunOptions& run) {
  // Checked here as well, so a bad spawn fails before any path is checked or the input is opened.
  if (auto error = spawn_landblock_error(request.spawn))
    return std::unexpected(ToolError::validation(std::move(*error)));
  FileSystem& fs = run.files();
  const std::filesystem::path inputs[] = {request.input};
  // The output path is checked against the input path before anything is opened.
  KDR_ASSIGN_OR_RETURN(const std::filesystem::path out_target, check_output_path(request.out, inputs, ARCHIVE_OUTPUT));
  std::optional<std::filesystem::path> keys_target;
  if (request.keys_out) {
    KDR_ASSIGN_OR_RETURN(keys_target,
                         check_output_path(*request.keys_out, inputs, stream_output("give --keys-out -")));
    // weakly_canonical catches two spellings that name the same file, even before either file
    // exists.
    if (std::filesystem::weakly_canonical(*keys_target) == std::filesystem::weakly_canonical(out_target))
      return std::unexpected(ToolError::validation(fmt::format("--keys-out {} is the shard output {} itself",
                                                               request.keys_out->string(), request.out.string())));
  }
  // The input may be a local file or, through run.http, a remote one; errors show it through
  // shown_url.
  auto source_file = open_archive_source(request.input, {.files = fs, .http = run.http});
  if (!source_file) return std::unexpected(std::move(source_file.error()));
  auto opened = KdrReader::from_source(std::move(*source_file));
  if (!opened)
    return std::unexpected(
        ToolError::validation(fmt::format("{}: {}", shown_url(request.input.string()), opened.error().display())));
  const KdrReader& reader = *opened;

  // Everything is chosen before the output is touched.
  KDR_ASSIGN_OR_RETURN(const ShardPlan plan,
                       plan_boot_shard(reader, request.spawn, request.integrity, shown_url(request.input.string())));
  KDR_ASSIGN_OR_RETURN(AtomicOutput output, AtomicOutput::begin(out_target, fs));
  std::unique_ptr<ByteSink> sink = output.sink();
  KDR_ASSIGN_OR_RETURN(ShardSummary summary, write_shard_plan(reader, plan, *sink, request.out, run));
  // The sink is released before locking and committing, so nothing still holds it when the output
  // is committed.
  sink.reset();

  // locked lives until return, so each commit below happens with the folder held, and a second
  // shard to the same outputs waits.
  KDR_ASSIGN_OR_RETURN(const auto locked, lock_output_folder(fs, out_target));
  if (!keys_target) {
    KDR_TRY(output.commit());
    return summary;
  }
  KDR_ASSIGN_OR_RETURN(AtomicOutput keys_file, AtomicOutput::begin(*keys_target, fs));
  KDR_TRY(keys_file.write_all(summary.keep_set));
  // With --keys-out set, both files commit together once the keep list has been written.
  AtomicOutput* both[] = {&output, &keys_file};
  KDR_TRY(AtomicOutput::commit_together(both));
  return summary;
}

}  // namespace kdr
