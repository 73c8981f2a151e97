#include "kelvadorin/tools/extracted_folder.hpp"

#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "kelvadorin/dat/archive/writer.hpp"
#include "kelvadorin/dat/byte_cursor.hpp"
#include "kelvadorin/dat/file_type/dat_file_type.hpp"
#include "kelvadorin/dat/file_type/index_page_map.hpp"
#include "kelvadorin/dat/file_type/indexed_integrity_manifest.hpp"
#include "kelvadorin/dat/file_type/integrity_manifest.hpp"
#include "kelvadorin/dat/internal/propagate.hpp"
#include "kelvadorin/dat/internal/writer_access.hpp"
#include "kelvadorin/dat/resource_namespace.hpp"
#include "kelvadorin/dat/utils.hpp"
#include "kelvadorin/tools/extract/extract.hpp"
#include "kelvadorin/tools/id_text.hpp"
#include "kelvadorin/tools/input/extracted_folder_walk.hpp"
#include "kelvadorin/tools/input/archive_open.hpp"
#include "kelvadorin/tools/inspect/integrity.hpp"
#include "kelvadorin/tools/io/atomic_output.hpp"
#include "kelvadorin/tools/kinematics_derivation.hpp"
#include "kelvadorin/tools/run/archive_writer.hpp"

namespace kdr {

namespace {

namespace fs = std::filesystem;

// A manifest lists an archive's index; 64 MiB of it describe far more
// entries than any archive of this game holds.
constexpr uint64_t kMaxManifestBytes = 64u << 20;

ToolError bad_manifest(const fs::path& manifest, std::string_view why) {
  return ToolError::validation(fmt::format("{}: {}", manifest.string(), why));
}

// The whole of a walked file, or a failure naming it when memory runs short.
ToolResult<Bytes> read_whole(const WalkedFile& file) {
  Bytes data;
  try {
    data.reserve(static_cast<size_t>(file.size));
  } catch (const std::bad_alloc&) {
    return std::unexpected(ToolError::validation(
        fmt::format("out of memory reading {} ({} bytes)", file.shown().string(), file.size)));
  }
  KDR_TRY(read_walked_file(file, [&](ByteView piece) -> ToolResult<void> {
    data.insert(data.end(), piece.begin(), piece.end());
    return {};
  }));
  return data;
}

// kdr extract holds DIR exclusively while it writes; reading it meanwhile
// would mix two archives.
ToolResult<void> lock_for_reading(const Folder& root) {
  auto locked = lock_folder(root, FolderLock::Shared);
  if (locked) return {};
  if (locked.error().os_code == EWOULDBLOCK)
    return std::unexpected(ToolError::validation(fmt::format(
        "cannot read {}: kdr extract is writing into it; run again once it has finished", root.shown().string())));
  IoError e = locked.error();
  e.message = fmt::format("cannot lock folder {}: {}", root.shown().string(), e.description());
  return std::unexpected(ToolError(std::move(e)));
}

// One entry of the archive to write.
struct Item {
  std::string label;
  uint32_t file_id = 0;
  uint32_t type_id = 0;
  uint8_t marker = 0;
  const ExtractManifestEntry* listed = nullptr;  // null for an added file
  const WalkedFile* file = nullptr;
  uint64_t hash = 0;  // of the file as read the first time
  bool changed = false;
  std::optional<Bytes> computed;  // bytes made here instead of the file's

  bool is(std::string_view ns, uint32_t id) const { return label == ns && file_id == id; }
  uint64_t size() const { return computed ? computed->size() : file->size; }
};

// What derivation reads, as convert_to_archive takes it: setups, motion
// tables and animations outside the cell data and the core namespace.
std::optional<DatFileType> derivation_kind(std::string_view label, uint32_t file_id) {
  if (label == VUZ_CELL_NAMESPACE || label == CORE_NAMESPACE) return std::nullopt;
  const DatFileType kind = dat_file_type_of(dat_source_for_label(label), file_id);
  if (kind == DatFileType::Setup || kind == DatFileType::MotionTable || kind == DatFileType::Animation) return kind;
  return std::nullopt;
}

std::string undecodable(std::string_view what, const Item& item, std::string_view why) {
  return fmt::format("cannot derive the kinematics asset again: cannot decode {} {}:0x{} ({}): {}", what, item.label,
                     hex_id(item.file_id), item.file->shown().string(), why);
}

// The kinematics asset of the records now in the folder: setups and motion
// tables in namespace order and ascending id, and the animations their
// forward cycles play, the first of each id in that order.
ToolResult<Bytes> derive_kinematics(const std::vector<Item>& items) {
  std::vector<SetupModel> setups;
  std::vector<MotionTable> tables;
  std::unordered_set<uint32_t> referenced;
  std::unordered_map<uint32_t, const Item*> by_id;
  auto decodable = [](const Item& item, std::string_view what) -> ToolResult<Bytes> {
    if (item.file->size > MAX_MODEL_RECORD_BYTES)
      return std::unexpected(ToolError::asset_derivation(undecodable(
          what, item, fmt::format("it is more than the {} MiB a record decoded into a model may hold", MAX_MODEL_RECORD_BYTES >> 20))));
    return read_whole(*item.file);
  };
  for (const Item& item : items) {
    if (!item.file || item.computed) continue;
    const auto kind = derivation_kind(item.label, item.file_id);
    if (!kind) continue;
    by_id.try_emplace(item.file_id, &item);
    if (*kind == DatFileType::Setup) {
      KDR_ASSIGN_OR_RETURN(Bytes data, decodable(item, "setup"));
      ByteCursor cursor(data);
      auto setup = SetupModel::unpack(cursor);
      if (!setup) return std::unexpected(ToolError::asset_derivation(undecodable("setup", item, setup.error().description())));
      SetupModel kept;
      kept.id = setup->id;
      kept.default_motion_table = setup->default_motion_table;
      setups.push_back(std::move(kept));
    } else if (*kind == DatFileType::MotionTable) {
      KDR_ASSIGN_OR_RETURN(Bytes data, decodable(item, "motion table"));
      auto table = MotionTable::unpack(data);
      if (!table) return std::unexpected(ToolError::asset_derivation(undecodable("motion table", item, table.error().description())));
      collect_referenced_animation_ids(*table, referenced);
      tables.push_back(std::move(*table));
    }
  }
  std::vector<uint32_t> wanted(referenced.begin(), referenced.end());
  std::sort(wanted.begin(), wanted.end());
  std::unordered_map<uint32_t, Animation> animations;
  for (uint32_t id : wanted) {
    auto found = by_id.find(id);
    if (found == by_id.end()) continue;  // derivation names the missing animation itself
    KDR_ASSIGN_OR_RETURN(Bytes data, decodable(*found->second, "animation"));
    auto animation = Animation::unpack(data);
    if (!animation)
      return std::unexpected(ToolError::asset_derivation(undecodable("animation", *found->second, animation.error().description())));
    animations.emplace(id, std::move(*animation));
  }
  KDR_ASSIGN_OR_RETURN(MotionKinematics asset,
                       derive_motion_kinematics_from_parsed_portal_assets(std::move(tables), std::move(setups), animations));
  MemorySink sink;
  if (auto w = asset.write(sink); !w) return std::unexpected(ToolError(w.error()));
  return sink.bytes();
}

// Records larger than this are compressed from the file mapped into memory,
// the frame written as it is made: memory then holds no copy of the record
// and none of its frame, however large it is. The bytes are the same either way.
constexpr uint64_t kMapAbove = 16u << 20;

ToolError changed_while_read(const WalkedFile& file) {
  return ToolError::validation(
      fmt::format("{} changed while it was being read; convert again once it is left alone", file.shown().string()));
}

ToolError too_large(const WalkedFile& file) {
  return ToolError::validation(
      fmt::format("{} is {} bytes; an archive entry must be smaller than 4 GiB", file.shown().string(), file.size));
}

// "left out 2 files or folders that are no record (...): a, b": the first
// ten named, then a count.
std::string skipped_warning(const std::vector<fs::path>& paths) {
  constexpr size_t kNamed = 10;
  std::string names;
  for (size_t i = 0; i < paths.size() && i < kNamed; ++i) names += (i ? ", " : "") + paths[i].string();
  std::string text = fmt::format("left out {} {} that {} no record (DIR/<namespace>/<XXXXXXXX>.bin): {}", paths.size(),
                                 paths.size() == 1 ? "file or folder" : "files or folders",
                                 paths.size() == 1 ? "is" : "are", names);
  if (paths.size() > kNamed) text += fmt::format(" and {} more", paths.size() - kNamed);
  return text;
}

// "ignored 2 files in DIR/kelvadorin/core that DIR/manifest.json does not
// list: ...": the first ten named, then a count.
std::string ignored_core_warning(const fs::path& dir, const std::vector<fs::path>& paths) {
  constexpr size_t kNamed = 10;
  std::string names;
  for (size_t i = 0; i < paths.size() && i < kNamed; ++i) names += (i ? ", " : "") + paths[i].string();
  std::string text = fmt::format(
      "ignored {} {} in {} that {} does not list: that namespace holds only entries the conversion derives, "
      "never records: {}",
      paths.size(), paths.size() == 1 ? "file" : "files", (dir / CORE_NAMESPACE).string(),
      (dir / EXTRACT_MANIFEST_NAME).string(), names);
  if (paths.size() > kNamed) text += fmt::format(" and {} more", paths.size() - kNamed);
  return text;
}

}  // namespace

ToolResult<std::vector<ExtractManifestEntry>> read_walked_manifest(const fs::path& dir, const std::optional<WalkedFile>& file) {
  const fs::path shown = dir / EXTRACT_MANIFEST_NAME;
  if (!file)
    return std::unexpected(bad_manifest(shown, "cannot read it (No such file or directory); a folder written by kdr extract has one"));
  if (file->size > kMaxManifestBytes)
    return std::unexpected(bad_manifest(shown, fmt::format("it is {} bytes, more than {} MiB", file->size, kMaxManifestBytes >> 20)));
  KDR_ASSIGN_OR_RETURN(Bytes text, read_whole(*file));
  auto entries = parse_extract_manifest(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  if (!entries) return std::unexpected(bad_manifest(shown, entries.error().display()));
  return entries;
}

ToolResult<ExtractedFolderSummary> convert_extracted_folder(const fs::path& dir, const fs::path& out,
                                                            const RunOptions& run) {
  const ByteProgress& progress = run.progress;
  const fs::path inputs[] = {dir};
  KDR_ASSIGN_OR_RETURN(const fs::path target, check_output_path(out, inputs, ARCHIVE_OUTPUT));
  auto root = run.files().open_folder(dir);
  if (!root && root.error().os_code == ENOTDIR) {
    // A file here is most often the archive itself, named in place of its extraction.
    std::error_code ec;
    const auto type = fs::status(dir, ec).type();
    std::string_view what = "a file";
    if (auto kind = special_file_kind(type)) {
      what = *kind;
    } else if (type == fs::file_type::regular) {
      auto file = run.files().open_for_reading(dir);
      if (file && starts_like_archive(**file)) what = "a KDR archive";
    }
    return std::unexpected(
        ToolError::validation(fmt::format("{} is {}, not a folder written by kdr extract", dir.string(), what)));
  }
  if (!root) {
    IoError e = root.error();
    e.message = fmt::format("cannot open folder {}: {}", dir.string(), e.description());
    return std::unexpected(ToolError(std::move(e)));
  }
  KDR_TRY(lock_for_reading(**root));
  KDR_ASSIGN_OR_RETURN(FolderWalk walk, walk_extracted_folder(run.files(), *root));
  KDR_ASSIGN_OR_RETURN(std::vector<ExtractManifestEntry> listed, read_walked_manifest(dir, walk.manifest));

  // The output replaces none of the files read, whatever name leads to it.
  if (struct stat st{}; ::stat(target.c_str(), &st) == 0) {
    const Folder::Id output{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    auto refuse_if_read = [&](const WalkedFile& file) -> ToolResult<void> {
      if (file.id != output) return {};
      return std::unexpected(ToolError::validation(
          fmt::format("output {} is the same file as input {}", out.string(), file.shown().string())));
    };
    KDR_TRY(refuse_if_read(*walk.manifest));
    for (const auto& record : walk.records) KDR_TRY(refuse_if_read(record.file));
  }

  ExtractedFolderSummary summary;
  if (!walk.skipped.empty()) summary.warnings.push_back(skipped_warning(walk.skipped));

  // Listed entries in the order the source stored their payloads (an empty
  // payload shares its offset with the next one and was added before it),
  // then the added files by namespace and id.
  std::stable_sort(listed.begin(), listed.end(), [](const ExtractManifestEntry& a, const ExtractManifestEntry& b) {
    return std::pair(a.offset, a.size != 0) < std::pair(b.offset, b.size != 0);
  });
  std::map<std::pair<std::string_view, uint32_t>, const WalkedRecord*> present;
  for (const auto& record : walk.records) present.emplace(std::pair(std::string_view(record.label), record.file_id), &record);
  std::vector<Item> items;
  std::vector<const ExtractManifestEntry*> gone;
  uint64_t unhashed = 0;
  for (const auto& e : listed) {
    auto found = present.find({e.label, e.file_id});
    if (found == present.end() || !found->second) {
      if (found == present.end()) gone.push_back(&e);
      continue;  // gone, or listed twice: the first listing takes the file
    }
    items.push_back({e.label, e.file_id, e.type_id, e.marker, &e, &found->second->file, 0, false, std::nullopt});
    found->second = nullptr;
    if (!e.hash) ++unhashed;
  }
  // The core namespace holds what conversions derive, never records: a file
  // there that the manifest does not list (left by an earlier extraction, or
  // its row taken out by hand) is no entry of the archive.
  // The derived entries are the exception: their files say the archive had
  // them, and a row taken out by hand must not quietly turn integrity off.
  // They are derived again (the index page map with its manifest).
  std::vector<fs::path> ignored_core;
  std::vector<uint32_t> derived_again;
  for (const auto& record : walk.records) {
    if (!present.at({record.label, record.file_id})) continue;
    if (record.label == CORE_NAMESPACE) {
      const uint32_t id = record.file_id;
      if (id == MotionKinematics::FILE_ID || id == IntegrityManifest::FILE_ID ||
          id == IndexedIntegrityManifest::FILE_ID) {
        const uint32_t type = id == MotionKinematics::FILE_ID   ? MotionKinematics::TYPE_ID
                              : id == IntegrityManifest::FILE_ID ? IntegrityManifest::TYPE_ID
                                                                 : IndexedIntegrityManifest::TYPE_ID;
        items.push_back({record.label, id, type, 0, nullptr, &record.file, 0, true, std::nullopt});
        derived_again.push_back(id);
      } else if (id != IndexPageMap::FILE_ID) {
        ignored_core.push_back(record.file.shown());
      }
      continue;
    }
    if (!ResourceNamespace::create(record.label))
      return std::unexpected(ToolError::validation(fmt::format(
          "{}: its folder {} is no namespace label", record.file.shown().string(), record.label)));
    const uint32_t type = dat_file_type_code(dat_file_type_of(dat_source_for_label(record.label), record.file_id));
    items.push_back({record.label, record.file_id, type, 0, nullptr, &record.file, 0, true, std::nullopt});
    ++summary.added;
  }
  summary.removed = gone.size();
  summary.ignored_core = ignored_core.size();
  if (!ignored_core.empty()) summary.warnings.push_back(ignored_core_warning(dir, ignored_core));
  if (!derived_again.empty()) {
    std::string ids;
    for (uint32_t id : derived_again) ids += fmt::format("{}0x{}", ids.empty() ? "" : ", ", hex_id(id));
    summary.warnings.push_back(fmt::format(
        "{} lists no row for {} {} {}, though {} holds {}: derived again from the entries",
        (dir / EXTRACT_MANIFEST_NAME).string(), CORE_NAMESPACE, ids,
        derived_again.size() == 1 ? "(a derived entry)" : "(derived entries)", (dir / CORE_NAMESPACE).string(),
        derived_again.size() == 1 ? "its file" : "their files"));
  }
  if (unhashed > 0)
    summary.warnings.push_back(fmt::format(
        "{} lists no hash for {} of its entries (written by an older kdr extract): they are taken as changed",
        (dir / EXTRACT_MANIFEST_NAME).string(), unhashed));

  uint64_t total = 0;
  for (const auto& item : items) total += 2 * item.file->size;
  uint64_t done = 0;
  if (progress) progress(0, total);

  // First reading: what changed since the extraction.
  for (auto& item : items) {
    IntegrityHasher hasher;
    KDR_TRY(read_walked_file(*item.file, [&](ByteView piece) -> ToolResult<void> {
      hasher.update(piece);
      done += piece.size();
      if (progress) progress(done, total);
      return {};
    }));
    item.hash = hasher.digest();
    if (item.listed)
      item.changed = !item.listed->hash || *item.listed->hash != item.hash || item.listed->size != item.file->size;
    if (item.changed && item.listed) ++summary.changed;
  }

  // Derived entries follow the records they come from.
  auto touched = [&](auto&& which) {
    return std::any_of(items.begin(), items.end(), [&](const Item& i) { return i.changed && which(i.label, i.file_id); }) ||
           std::any_of(gone.begin(), gone.end(), [&](const ExtractManifestEntry* e) { return which(e->label, e->file_id); });
  };
  // The derived entries are stored as what they are, whatever type id a
  // hand-edited manifest gives them.
  auto asset = std::find_if(items.begin(), items.end(), [](const Item& i) { return i.is(CORE_NAMESPACE, MotionKinematics::FILE_ID); });
  if (asset != items.end()) asset->type_id = MotionKinematics::TYPE_ID;
  if (asset != items.end() &&
      (!asset->listed ||
       touched([](std::string_view label, uint32_t id) { return derivation_kind(label, id).has_value(); }))) {
    KDR_ASSIGN_OR_RETURN(Bytes derived, derive_kinematics(items));
    asset->computed = std::move(derived);
    summary.kinematics_derived = true;
  }
  // The integrity manifest written is always the one these entries call
  // for, so the archive passes its own check however the folder or its
  // manifest.json was edited; it is new when it differs from the file.
  // Either form, kept in the form the folder holds it.
  auto integrity = std::find_if(items.begin(), items.end(), [](const Item& i) {
    return i.is(CORE_NAMESPACE, IndexedIntegrityManifest::FILE_ID) || i.is(CORE_NAMESPACE, IntegrityManifest::FILE_ID);
  });
  // The index-order form goes last, with the index page map, written from
  // the finished index: a map in the folder describes the old offsets.
  std::optional<std::vector<IntegrityRecord>> indexed_records;
  std::optional<Item> indexed_listed;
  if (integrity != items.end() && integrity->file_id == IndexedIntegrityManifest::FILE_ID) {
    indexed_listed = std::move(*integrity);
    items.erase(integrity);
    std::erase_if(items, [](const Item& i) { return i.is(CORE_NAMESPACE, IndexPageMap::FILE_ID); });
    integrity = items.end();
    indexed_records.emplace();
    for (const auto& item : items) {
      const uint64_t hash = item.computed ? integrity_hash(*item.computed) : item.hash;
      indexed_records->push_back({ResourceNamespace::create(item.label)->bytes(), item.file_id, item.type_id,
                                  static_cast<uint32_t>(item.size()), hash});
    }
  }
  if (integrity != items.end()) {
    std::vector<IntegrityRecord> records;
    for (const auto& item : items) {
      if (&item == &*integrity) continue;
      const uint64_t hash = item.computed ? integrity_hash(*item.computed) : item.hash;
      records.push_back({ResourceNamespace::create(item.label)->bytes(), item.file_id, item.type_id,
                         static_cast<uint32_t>(item.size()), hash});
    }
    Bytes computed = IntegrityManifest::from_unsorted(std::move(records)).to_bytes();
    const uint32_t type_id = IntegrityManifest::TYPE_ID;
    summary.integrity_computed = integrity->type_id != type_id || computed.size() != integrity->file->size ||
                                 integrity_hash(computed) != integrity->hash;
    integrity->type_id = type_id;
    integrity->computed = std::move(computed);
  }

  KDR_ASSIGN_OR_RETURN(AtomicOutput output, AtomicOutput::begin(target, run.files()));
  auto writer_failure = [&](const DatError& e) { return ToolError(ToolError::KdrWrite{out, e.display()}); };
  // With compression on, the writer stores raw exactly what zstd does not
  // shorten, as the source's writer did; a source written without it
  // stored every payload raw.
  const bool compress = std::any_of(listed.begin(), listed.end(), [](const ExtractManifestEntry& e) { return e.zstd; });
  auto writer = start_archive_writer(output.sink(), WriterOptions{.compress = compress, .threads = run.thread_count()});
  if (!writer) return std::unexpected(writer_failure(writer.error()));

  // Second reading: the bytes go out, and must be the ones seen the first time.
  for (auto& item : items) {
    if (!item.computed && item.file->size > kMapAbove) {
      KDR_ASSIGN_OR_RETURN(MappedFile mapped, map_walked_file(*item.file));
      if (integrity_hash(mapped.bytes()) != item.hash) return std::unexpected(changed_while_read(*item.file));
      if (mapped.bytes().size() > UINT32_MAX) return std::unexpected(too_large(*item.file));
      if (auto added = KdrWriterAccess::write_entry_view(*writer, item.label, item.file_id, item.type_id,
                                                         mapped.bytes(), item.marker);
          !added)
        return std::unexpected(writer_failure(added.error()));
      ++summary.entries;
      summary.bytes += item.file->size;
      done += item.file->size;
      if (progress) progress(done, total);
      continue;
    }
    Bytes data;
    if (item.computed) {
      data = std::move(*item.computed);
      done += item.file->size;
    } else {
      KDR_ASSIGN_OR_RETURN(data, read_whole(*item.file));
      if (integrity_hash(data) != item.hash) return std::unexpected(changed_while_read(*item.file));
      done += data.size();
    }
    if (data.size() > UINT32_MAX) return std::unexpected(too_large(*item.file));
    const uint64_t size = data.size();
    auto added = KdrWriterAccess::write_entry(*writer, item.label, item.file_id, item.type_id, std::move(data), item.marker);
    if (!added)
      return std::unexpected(writer_failure(added.error()));
    ++summary.entries;
    summary.bytes += size;
    if (progress) progress(done, total);
  }
  if (indexed_records) {
    auto added = add_integrity_manifest(*writer, std::move(*indexed_records));
    if (!added) return std::unexpected(writer_failure(added.error()));
    summary.integrity_computed = indexed_listed->type_id != IndexedIntegrityManifest::TYPE_ID ||
                                 added->manifest_size != indexed_listed->file->size ||
                                 added->manifest_hash != indexed_listed->hash;
    summary.entries += added->entries;
    summary.bytes += added->bytes;
  }
  if (std::any_of(derived_again.begin(), derived_again.end(), [](uint32_t id) { return id != MotionKinematics::FILE_ID; }))
    summary.integrity_computed = true;
  if (auto finished = std::move(*writer).finish(); !finished) return std::unexpected(writer_failure(finished.error()));
  KDR_TRY(output.commit());
  return summary;
}

}  // namespace kdr
