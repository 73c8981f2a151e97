#include "kelvadorin/tools/dat2kdr.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/dat/byte_cursor.hpp"
#include "kelvadorin/dat/file_type/animation.hpp"
#include "kelvadorin/dat/file_type/integrity_manifest.hpp"
#include "kelvadorin/tools/inspect/integrity.hpp"
#include "kelvadorin/dat/file_type/motion_table.hpp"
#include "kelvadorin/dat/file_type/setup_model.hpp"
#include "kelvadorin/dat/resource_namespace.hpp"
#include "kelvadorin/dat/utils.hpp"
#include "kelvadorin/tools/io/atomic_output.hpp"
#include "kelvadorin/tools/run/archive_writer.hpp"
#include "kelvadorin/tools/kinematics_derivation.hpp"
#include "kelvadorin/tools/input/record_input.hpp"
#include "kelvadorin/tools/input/record_role.hpp"
#include "kelvadorin/dat/internal/propagate.hpp"

namespace kdr {

ToolResult<std::string> resolve_namespace_hint(std::optional<std::string_view> explicit_label,
                                               const std::filesystem::path& input,
                                               std::optional<std::string_view> preset) {
  if (explicit_label) {
    auto ns = ResourceNamespace::create(*explicit_label);
    if (!ns) return std::unexpected(ToolError::validation(ns.error().display()));
    return std::string(*explicit_label);
  }
  if (preset) return std::string(*preset);
  return std::string(infer_input_namespace_fallback(input));
}

std::string_view infer_input_namespace_fallback(const std::filesystem::path& input) {
  // "world/cell/" names the folder cell: its last component is the one before the slash.
  const std::filesystem::path named = input.has_filename() ? input : input.parent_path();
  if (!named.has_filename()) return VUZ_PORTAL_NAMESPACE;
  std::string stem = named.stem().native();
  if (stem.empty() || !utf8_error(stem).empty()) return VUZ_PORTAL_NAMESPACE;
  std::transform(stem.begin(), stem.end(), stem.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return stem.find("cell") != std::string::npos ? VUZ_CELL_NAMESPACE : VUZ_PORTAL_NAMESPACE;
}

std::string_view convert_mode_name(ConvertMode mode) {
  switch (mode) {
    case ConvertMode::Full: return "full";
    case ConvertMode::Pruned: return "pruned";
    case ConvertMode::Micro: return "micro";
  }
  return "full";
}

std::optional<ConvertMode> parse_convert_mode(std::string_view name) {
  for (ConvertMode mode : {ConvertMode::Full, ConvertMode::Pruned, ConvertMode::Micro})
    if (convert_mode_name(mode) == name) return mode;
  return std::nullopt;
}

std::optional<StripperManifest> manifest_for_mode(ConvertMode mode) {
  switch (mode) {
    case ConvertMode::Full: return std::nullopt;
    case ConvertMode::Pruned: return StripperManifest::logic_only();
    case ConvertMode::Micro: return StripperManifest::micro();
  }
  return std::nullopt;
}

namespace {

struct Opened {
  std::unique_ptr<RecordInput> input;
  std::string label;  // where its records land
  // What its records are, "vuz/portal" or "vuz/cell": from --portal or
  // --cell, else from the input's name; never from a label given with
  // --namespace. Record kinds and the reduced modes' rules go by it.
  std::string role;
  // Cell inputs hold no portal assets; everything else feeds derivation.
  bool feeds_derivation() const { return role != VUZ_CELL_NAMESPACE; }
};

// "cannot decode setup vuz/portal:0x02000023 in world/portal.dat: <why>":
// the input is named, since two inputs may land in one namespace, and of a
// folder the record's own file.
std::string undecodable(std::string_view what, const Opened& from, size_t index, std::string_view why) {
  return fmt::format("cannot decode {} {}:0x{} in {}: {}", what, from.label,
                     hex_id(from.input->records()[index].file_id), from.input->record_path(index).string(), why);
}

// A record too large to be decoded into a model; it is still stored.
std::optional<std::string> too_large_to_decode(std::string_view what, const Opened& from, size_t index, size_t size) {
  if (size <= MAX_MODEL_RECORD_BYTES) return std::nullopt;
  return undecodable(what, from, index,
                     fmt::format("it is {} bytes, more than the {} MiB a record decoded into a model may hold", size,
                                 MAX_MODEL_RECORD_BYTES >> 20));
}

bool lists_id(const RecordInput& input, uint32_t file_id) {
  const auto& records = input.records();
  auto it = std::lower_bound(records.begin(), records.end(), file_id,
                             [](const InputRecordInfo& r, uint32_t id) { return r.file_id < id; });
  return it != records.end() && it->file_id == file_id;
}

// The input that holds `file_id` under `from`'s label before record `index`
// of `from`: an earlier input, or `from` itself when it lists the id twice.
const Opened* earlier_holder(const std::vector<Opened>& inputs, const Opened& from, size_t index) {
  const uint32_t file_id = from.input->records()[index].file_id;
  for (const auto& opened : inputs) {
    if (&opened == &from) break;
    if (opened.label == from.label && lists_id(*opened.input, file_id)) return &opened;
  }
  return index > 0 && from.input->records()[index - 1].file_id == file_id ? &from : nullptr;
}

// Derivation reads only these fields; dropping the rest keeps the parsed
// assets of a large portal input small.
SetupModel derivation_part(SetupModel setup) {
  SetupModel kept;
  kept.id = setup.id;
  kept.default_motion_table = setup.default_motion_table;
  return kept;
}

MotionTable derivation_part(MotionTable table) {
  MotionTable kept;
  kept.id = table.id;
  kept.default_style = table.default_style;
  kept.cycles = std::move(table.cycles);
  return kept;
}

Animation derivation_part(Animation animation) {
  Animation kept;
  kept.id = animation.id;
  kept.flags = animation.flags;
  kept.num_parts = animation.num_parts;
  kept.num_frames = animation.num_frames;
  kept.pos_frames = std::move(animation.pos_frames);
  return kept;
}

// The first record with `file_id` among the derivation inputs, in input order.
struct Located {
  const Opened* opened = nullptr;
  size_t index = 0;
};

std::optional<Located> locate(const std::vector<Opened>& inputs, uint32_t file_id) {
  for (const auto& opened : inputs) {
    if (!opened.feeds_derivation()) continue;
    const auto& records = opened.input->records();
    auto it = std::lower_bound(records.begin(), records.end(), file_id,
                               [](const InputRecordInfo& r, uint32_t id) { return r.file_id < id; });
    if (it != records.end() && it->file_id == file_id)
      return Located{&opened, static_cast<size_t>(it - records.begin())};
  }
  return std::nullopt;
}

// Follows a refused record's message when the run fails over it.
constexpr std::string_view SKIP_UNDECODABLE_HINT =
    "(convert with --skip-undecodable to store such records undecoded, leave them out of the kinematics asset "
    "and go on)";

// What the phases of one conversion share.
// Record bytes read so far, out of all the inputs hold.
struct Tally {
  uint64_t records_total = 0;
  uint64_t bytes_done = 0;
  uint64_t bytes_total = 0;
};

struct ConversionRun {
  ConversionRun(const ConvertOptions& options, const std::filesystem::path& out, const RunOptions& how)
      : options(options), out(out), how(how) {}

  const ConvertOptions& options;
  const std::filesystem::path& out;
  const RunOptions& how;
  std::vector<Opened> inputs;
  ConvertSummary summary;
  Tally tally;
  std::optional<StripperManifest> manifest;
  // What the integrity manifest will say of each entry, gathered as entries are added.
  std::vector<IntegrityRecord> integrity;
  // Derivation's inputs, gathered while the records are added.
  std::vector<SetupModel> setups;
  std::vector<MotionTable> motion_tables;
  std::unordered_set<uint32_t> referenced;

  ToolError writer_failure(const DatError& e) const { return ToolError(ToolError::KdrWrite{out, e.display()}); }

  // Whether the mode keeps `file_id` of `from` in the archive.
  bool keeps(const Opened& from, uint32_t file_id) const {
    return !manifest ||
           manifest->should_keep_entry(from.role, file_id, dat_file_type_of(dat_source_for_label(from.role), file_id));
  }

  // A decode failure ends the run, or under skip_undecodable becomes a
  // warning; `stored` tells whether the mode keeps the record's bytes.
  ToolResult<void> refuse(std::string text, bool stored) {
    if (!options.skip_undecodable)
      return std::unexpected(ToolError::asset_derivation(
          std::move(text) + "\n" + std::string(SKIP_UNDECODABLE_HINT)));
    summary.warnings.push_back(std::move(text));
    ++summary.undecodable;
    if (stored) ++summary.undecodable_stored;
    return {};
  }

  // Adds record `index` of `from`, counted and, with integrity, vouched for.
  ToolResult<void> add_record(KdrStreamWriter& writer, const Opened& from, size_t index, uint32_t type_id,
                              Bytes data) {
    const uint32_t file_id = from.input->records()[index].file_id;
    auto added = add_entry(writer, from.label, file_id, type_id, std::move(data));
    if (added) return {};
    if (!added.error().is<DatError::DuplicateNamespacedId>()) return std::unexpected(writer_failure(added.error()));
    // The writer knows the key only; which inputs hold it is what the user needs.
    const Opened* other = earlier_holder(inputs, from, index);
    const std::string here = from.input->record_path(index).string();
    if (other == &from)
      return std::unexpected(ToolError::validation(
          fmt::format("{}: {} lists it twice", added.error().display(), here)));
    return std::unexpected(ToolError::validation(fmt::format(
        "{}: it is in both {} and {}; an archive holds one record per namespace and id", added.error().display(),
        other ? other->input->path().string() : std::string("an earlier input"), here)));
  }

  // Adds one entry, counted and, with integrity, vouched for.
  Result<void> add_entry(KdrStreamWriter& writer, std::string_view label, uint32_t file_id, uint32_t type_id,
                         Bytes data) {
    const uint32_t size = static_cast<uint32_t>(data.size());
    const uint64_t hash = options.integrity ? integrity_hash(data) : 0;
    if (auto added = writer.add(label, file_id, type_id, std::move(data)); !added)
      return std::unexpected(added.error());
    // The label is valid once the writer took it.
    if (options.integrity)
      integrity.push_back({ResourceNamespace::create(label)->bytes(), file_id, type_id, size, hash});
    ++summary.entries_per_namespace[std::string(label)];
    ++summary.entries;
    return {};
  }
};

// "skipped 12 files whose names are not record ids: a, b, ... and 2 more".
std::string skipped_files_warning(const std::vector<std::filesystem::path>& files) {
  constexpr size_t kNamed = 10;
  std::vector<std::string> names;
  for (size_t i = 0; i < files.size() && i < kNamed; ++i) names.push_back(files[i].string());
  std::string text = fmt::format("skipped {} file{} whose name{} not a record id (eight hexadecimal digits): {}",
                                 files.size(), files.size() == 1 ? "" : "s", files.size() == 1 ? " is" : "s are",
                                 fmt::join(names, ", "));
  if (files.size() > kNamed) text += fmt::format(" and {} more", files.size() - kNamed);
  return text;
}

// "skipped 2 entries that are named like records but are no record files:
// a/0A000001.bin (a link that leads nowhere), a/0E000002 (a folder)".
std::string unusable_entries_warning(const std::vector<UnusableEntry>& entries) {
  constexpr size_t kNamed = 10;
  std::vector<std::string> named;
  for (size_t i = 0; i < entries.size() && i < kNamed; ++i)
    named.push_back(fmt::format("{} ({})", entries[i].path.string(), entries[i].why));
  const bool one = entries.size() == 1;
  std::string text = fmt::format("skipped {} {} named like {} but {} no record {}: {}", entries.size(),
                                 one ? "entry that is" : "entries that are", one ? "a record" : "records",
                                 one ? "is" : "are", one ? "file" : "files", fmt::join(named, ", "));
  if (entries.size() > kNamed) text += fmt::format(" and {} more", entries.size() - kNamed);
  return text;
}

// The role an input's name gives must fit its records: a cell file copied to
// another name would otherwise become portal records with made-up kinds. A
// role given with --portal or --cell stands, with a warning.
ToolResult<void> check_role(ConversionRun& run, const ConvertInputSpec& spec, std::string_view role,
                            const RecordInput& input) {
  auto contradiction = contradicted_role(role, weigh_role_evidence(input.records()));
  if (!contradiction) return {};
  const std::string_view looks = contradiction->role == VUZ_CELL_NAMESPACE ? "cell" : "portal";
  if (!spec.preset)
    return std::unexpected(ToolError::validation(fmt::format("{} looks like a {} file: {}; pass it with {}",
                                                             spec.path.string(), looks, contradiction->counts,
                                                             contradiction->option)));
  const std::string given = *spec.preset == VUZ_CELL_NAMESPACE     ? "--cell"
                            : *spec.preset == VUZ_PORTAL_NAMESPACE ? "--portal"
                                                                   : "the role " + *spec.preset;
  run.summary.warnings.push_back(fmt::format(
      "{} was given with {} but looks like a {} file: {}; its records are stored as {} records", spec.path.string(),
      given, looks, contradiction->counts, dat_source_for_label(role) == DatSource::Cell ? "cell" : "portal"));
  return {};
}

// The keys of the entries every conversion derives belong to them: a record
// under one would collide with the entry, or be taken for it when the entry
// is left out (an integrity manifest of the wrong kind fails verify).
ToolResult<void> check_derived_keys(std::string_view label, const RecordInput& input) {
  if (label != CORE_NAMESPACE) return {};
  for (size_t i = 0; i < input.records().size(); ++i) {
    const uint32_t id = input.records()[i].file_id;
    const char* what = id == IntegrityManifest::FILE_ID || id == IndexedIntegrityManifest::FILE_ID
                           ? "the integrity manifest"
                       : id == MotionKinematics::FILE_ID ? "the kinematics asset"
                                                          : nullptr;
    if (what)
      return std::unexpected(ToolError::validation(fmt::format(
          "{}: {}:0x{} is the key of {}, which the conversion derives; a record cannot take it",
          input.record_path(i).string(), label, hex_id(id), what)));
  }
  return {};
}

// Phase 1: every input resolved and opened before the output is touched.
ToolResult<void> resolve_inputs(ConversionRun& run) {
  const ConvertOptions& options = run.options;
  std::vector<std::filesystem::path> skipped;
  std::vector<UnusableEntry> unusable;
  for (const auto& spec : options.inputs) {
    std::optional<std::string_view> explicit_label, preset;
    if (options.explicit_namespace) explicit_label = *options.explicit_namespace;
    if (spec.preset) preset = *spec.preset;
    KDR_ASSIGN_OR_RETURN(std::string label, resolve_namespace_hint(explicit_label, spec.path, preset));
    KDR_ASSIGN_OR_RETURN(std::string role, resolve_namespace_hint(std::nullopt, spec.path, preset));
    KDR_ASSIGN_OR_RETURN(auto input, open_record_input(spec.path, run.how.files()));
    KDR_TRY(check_role(run, spec, role, *input));
    KDR_TRY(check_derived_keys(label, *input));
    run.tally.records_total += input->records().size();
    for (const auto& record : input->records()) run.tally.bytes_total += record.size;
    skipped.insert(skipped.end(), input->skipped_files().begin(), input->skipped_files().end());
    unusable.insert(unusable.end(), input->unusable_entries().begin(), input->unusable_entries().end());
    run.inputs.push_back({std::move(input), std::move(label), std::move(role)});
  }
  // An empty folder, an extract output folder or a mistyped path is a
  // mistake to report, not an archive holding only the kinematics asset.
  if (run.tally.records_total == 0) {
    std::string names;
    for (const auto& opened : run.inputs) names += (names.empty() ? "" : ", ") + opened.input->path().string();
    return std::unexpected(ToolError::validation(fmt::format(
        "no records in {}: a record folder holds files named by their id in eight hexadecimal digits "
        "(0A000001.bin), a container file is recognised by its header",
        names.empty() ? std::string("the inputs (none given)") : names)));
  }
  run.summary.skipped_files = skipped.size() + unusable.size();
  if (!skipped.empty()) run.summary.warnings.push_back(skipped_files_warning(skipped));
  if (!unusable.empty()) run.summary.warnings.push_back(unusable_entries_warning(unusable));
  run.manifest = manifest_for_mode(options.mode);
  return {};
}

// Decodes a setup or motion table of a derivation input for the asset;
// `stored` tells whether the mode keeps its bytes.
ToolResult<void> collect_for_derivation(ConversionRun& run, const Opened& from, size_t index, DatFileType kind,
                                        const Bytes& data, bool stored) {
  if (kind == DatFileType::Setup) {
    ByteCursor cursor(data);
    if (auto refused = too_large_to_decode("setup", from, index, data.size()))
      return run.refuse(std::move(*refused), stored);
    auto setup = SetupModel::unpack(cursor);
    if (!setup) return run.refuse(undecodable("setup", from, index, setup.error().description()), stored);
    run.setups.push_back(derivation_part(std::move(*setup)));
  } else if (kind == DatFileType::MotionTable) {
    if (auto refused = too_large_to_decode("motion table", from, index, data.size()))
      return run.refuse(std::move(*refused), stored);
    auto table = MotionTable::unpack(data);
    if (!table) return run.refuse(undecodable("motion table", from, index, table.error().description()), stored);
    collect_referenced_animation_ids(*table, run.referenced);
    run.motion_tables.push_back(derivation_part(std::move(*table)));
  }
  return {};
}

// Phase 2: every record of every input, in input order and ascending id,
// goes to the archive unless the mode drops it.
ToolResult<void> add_records(ConversionRun& run, KdrStreamWriter& writer) {
  const ByteProgress& progress = run.how.progress;
  const std::optional<StripperManifest>& manifest = run.manifest;
  for (const auto& opened : run.inputs) {
    const auto& [input, label, role] = opened;
    const auto& records = input->records();
    uint64_t kept = 0;
    for (size_t i = 0; i < records.size(); ++i) {
      const uint32_t file_id = records[i].file_id;
      // The type id stored is the record's kind in what the input holds.
      const DatFileType kind = dat_file_type_of(dat_source_for_label(role), file_id);
      const bool keep = run.keeps(opened, file_id);
      KDR_ASSIGN_OR_RETURN(Bytes data, input->read(i));
      if (opened.feeds_derivation()) KDR_TRY(collect_for_derivation(run, opened, i, kind, data, keep));

      const uint64_t size = data.size();
      run.summary.bytes_in += size;
      ++run.summary.records;
      if (keep) {
        ++kept;
        KDR_TRY(run.add_record(writer, opened, i, dat_file_type_code(kind), std::move(data)));
      } else {
        ++run.summary.dropped;
      }
      run.tally.bytes_done += size;
      if (progress) progress(run.tally.bytes_done, run.tally.bytes_total);
    }
    // Micro keeps portal tables only: a cell input contributes nothing at
    // all, as its records feed no derivation either.
    const bool role_kept_by_design =
        !manifest || std::any_of(manifest->rules.begin(), manifest->rules.end(), [&](const ManifestRule& rule) {
          return !rule.namespace_ || *rule.namespace_ == role;
        });
    if (!role_kept_by_design && !opened.feeds_derivation() && !records.empty())
      run.summary.warnings.push_back(fmt::format("{} mode keeps no {} records: the input {} contributes nothing",
                                                 convert_mode_name(run.options.mode),
                                                 dat_source_for_label(role) == DatSource::Cell ? "cell" : "portal",
                                                 input->path().string()));
    else if (kept == 0 && !records.empty())
      run.summary.warnings.push_back(fmt::format("{} mode keeps none of the {} records of {}",
                                                 convert_mode_name(run.options.mode), records.size(),
                                                 input->path().string()));
  }
  return {};
}

// Phase 3: the animations the motion tables play, then the asset derived
// from the setups, tables and animations gathered.
ToolResult<MotionKinematics> derive_kinematics_asset(ConversionRun& run) {
  // Only the animations derivation will look up, in ascending id so the
  // first failure reported does not depend on hashing.
  std::vector<uint32_t> wanted(run.referenced.begin(), run.referenced.end());
  std::sort(wanted.begin(), wanted.end());
  std::unordered_map<uint32_t, Animation> animations;
  // Skipped animations, each with the index of its warning.
  std::vector<std::pair<uint32_t, size_t>> skipped_animations;
  for (uint32_t id : wanted) {
    auto found = locate(run.inputs, id);
    if (!found) continue;  // derivation names the missing animation itself
    const Opened& from = *found->opened;
    const uint64_t size = from.input->records()[found->index].size;
    const bool stored = run.keeps(from, id);
    if (auto refused = too_large_to_decode("animation", from, found->index, static_cast<size_t>(size))) {
      KDR_TRY(run.refuse(std::move(*refused), stored));
      skipped_animations.emplace_back(id, run.summary.warnings.size() - 1);
      continue;
    }
    KDR_ASSIGN_OR_RETURN(Bytes data, from.input->read(found->index));
    if (auto animation = Animation::unpack(data)) {
      animations.emplace(id, derivation_part(std::move(*animation)));
    } else {
      KDR_TRY(run.refuse(undecodable("animation", from, found->index, animation.error().description()), stored));
      skipped_animations.emplace_back(id, run.summary.warnings.size() - 1);
    }
  }
  // A table that needs a skipped animation cannot be derived; it is left out
  // rather than failing the run over a record the user chose to skip, and the
  // animation's warning names it.
  if (!skipped_animations.empty()) {
    std::vector<MotionTable> derivable;
    std::map<uint32_t, std::vector<std::string>> left_out;  // by animation id
    for (auto& table : run.motion_tables) {
      std::unordered_set<uint32_t> needs;
      collect_referenced_animation_ids(table, needs);
      bool derives = true;
      for (const auto& [animation_id, warning] : skipped_animations)
        if (needs.contains(animation_id)) {
          left_out[animation_id].push_back("0x" + hex_id(table.id));
          derives = false;
        }
      if (derives) derivable.push_back(std::move(table));
    }
    run.motion_tables = std::move(derivable);
    for (const auto& [animation_id, warning] : skipped_animations)
      if (auto it = left_out.find(animation_id); it != left_out.end())
        run.summary.warnings[warning] +=
            fmt::format("\n    motion tables left out of the kinematics asset: {}", fmt::join(it->second, ", "));
  }

  run.summary.setups = run.setups.size();
  run.summary.motion_tables = run.motion_tables.size();
  run.summary.animations = animations.size();
  return derive_motion_kinematics_from_parsed_portal_assets(std::move(run.motion_tables), std::move(run.setups),
                                                            animations);
}

// Phase 4: the asset and the integrity manifest go in, the writer finishes
// and the output takes the archive's place.
ToolResult<void> finish(ConversionRun& run, KdrStreamWriter writer, AtomicOutput& output,
                        const MotionKinematics& asset) {
  MemorySink sized;
  if (asset.write(sized)) run.summary.asset_bytes = sized.bytes().size();
  KDR_TRY(write_motion_kinematics_asset(asset, writer, run.out));
  ++run.summary.entries_per_namespace[std::string(CORE_NAMESPACE)];
  ++run.summary.entries;
  if (run.options.integrity) {
    run.integrity.push_back({ResourceNamespace::create(CORE_NAMESPACE)->bytes(), MotionKinematics::FILE_ID,
                             MotionKinematics::TYPE_ID, static_cast<uint32_t>(sized.bytes().size()),
                             integrity_hash(sized.bytes())});
    if (auto added = add_integrity_manifest(writer, std::move(run.integrity)); !added)
      return std::unexpected(run.writer_failure(added.error()));
    else {
      run.summary.entries_per_namespace[std::string(CORE_NAMESPACE)] += added->entries;
      run.summary.entries += added->entries;
    }
  }
  if (auto done = std::move(writer).finish(); !done) return std::unexpected(run.writer_failure(done.error()));
  std::error_code ec;
  run.summary.archive_bytes = std::filesystem::file_size(output.temp_path(), ec);
  return output.commit();
}

}  // namespace

ToolResult<ConvertSummary> convert_to_archive(const ConvertOptions& options, const std::filesystem::path& out,
                                              const RunOptions& how) {
  std::vector<std::filesystem::path> input_paths;
  for (const auto& spec : options.inputs) input_paths.push_back(spec.path);
  KDR_ASSIGN_OR_RETURN(const std::filesystem::path target, check_output_path(out, input_paths, ARCHIVE_OUTPUT));

  ConversionRun run(options, out, how);
  run.summary.mode = options.mode;
  KDR_TRY(resolve_inputs(run));

  KDR_ASSIGN_OR_RETURN(AtomicOutput output, AtomicOutput::begin(target, how.files()));
  auto writer = start_archive_writer(output.sink(),
                                     WriterOptions{.compress = options.compress, .threads = how.thread_count()});
  if (!writer) return std::unexpected(run.writer_failure(writer.error()));

  KDR_TRY(add_records(run, *writer));
  KDR_ASSIGN_OR_RETURN(MotionKinematics asset, derive_kinematics_asset(run));
  KDR_TRY(finish(run, std::move(*writer), output, asset));
  return std::move(run.summary);
}

}  // namespace kdr
