#include "kelvadorin/tools/sync/sync_archive.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "kelvadorin/dat/file_type/integrity_manifest.hpp"
#include "kelvadorin/tools/input/archive_open.hpp"
#include "kelvadorin/tools/io/atomic_output.hpp"
#include "kelvadorin/tools/net/archive_url.hpp"
#include "kelvadorin/dat/internal/propagate.hpp"
#include "kelvadorin/tools/sync/local_entries.hpp"
#include "kelvadorin/tools/sync/sync_assembly.hpp"
#include "kelvadorin/tools/sync/sync_lock.hpp"
#include "kelvadorin/tools/sync/sync_plan.hpp"
#include "kelvadorin/tools/sync/open_sync_source.hpp"
#include "kelvadorin/tools/sync/sync_partial.hpp"

namespace kdr {

namespace {

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

// A local archive as a sync finds it: one that opens, or one that starts
// like an archive but does not open (a copy cut short, whose payloads may
// still be where the new archive's index puts them), or none.
struct LocalFile {
  std::shared_ptr<const KdrReader> reader;
  std::shared_ptr<const ByteSource> cut_short;
};

// A file that cannot be read says why; one that was read and is not an
// archive is refused by `not_archive`.
ToolResult<LocalFile> open_local(const std::filesystem::path& path, FileSystem& fs,
                                 const std::function<ToolError()>& not_archive) {
  auto opened = open_archive_file(path, fs);
  if (opened) return LocalFile{std::make_shared<const KdrReader>(std::move(opened->reader)), nullptr};
  if (opened.error().code() != ErrorCode::Corruption) return std::unexpected(std::move(opened.error()));
  auto bytes = fs.open_for_reading(path);
  if (!bytes) return std::unexpected(std::move(opened.error()));
  if (!starts_like_archive(**bytes)) return std::unexpected(not_archive());
  return LocalFile{nullptr, std::shared_ptr<const ByteSource>(std::move(*bytes))};
}

// The target's old file, when it is one to update: none when it is missing.
// A file that is not a KDR archive is refused; a damaged archive is updated,
// only its payloads that prove to be the new ones used.
ToolResult<LocalFile> open_target(const std::filesystem::path& target, FileSystem& fs, bool& existed) {
  std::error_code ec;
  existed = std::filesystem::exists(std::filesystem::symlink_status(target, ec));
  if (!existed) return LocalFile{};
  return open_local(target, fs, [&] {
    return ToolError::coded(
        ErrorCode::InvalidArgument,
        fmt::format("{} exists and is not a KDR archive; kdr sync replaces only an archive and leaves it as it is",
                    target.string()));
  });
}

}  // namespace

ToolResult<SyncResult> sync_archive(const SyncRequest& request, const RunOptions& run) {
  FileSystem& fs = run.files();
  const bool source_is_url = is_archive_url(request.source);
  const std::string source_name = shown_url(request.source);
  const std::filesystem::path source_path = source_is_url ? std::filesystem::path() : std::filesystem::path(request.source);
  if (!source_is_url && same_file(source_path, request.target))
    return std::unexpected(ToolError::coded(
        ErrorCode::InvalidArgument,
        fmt::format("{} is the same file as {}: give the new archive as SOURCE and the one to update as TARGET",
                    request.target.string(), source_name)));
  // A seed that is the target is the target.
  std::vector<std::filesystem::path> seeds;
  for (const auto& seed : request.seeds)
    if (!same_file(seed, request.target)) seeds.push_back(seed);
  std::vector<std::filesystem::path> inputs = seeds;
  if (!source_is_url) inputs.push_back(source_path);
  auto target = check_output_path(request.target, inputs, ARCHIVE_OUTPUT);
  if (!target) return std::unexpected(std::move(target.error()));
  // One run at a time per target; what killed runs left beside it goes
  // first, also when this run finds nothing to write.
  std::optional<SyncLock> lock;
  if (!request.dry_run) {
    KDR_ASSIGN_OR_RETURN(SyncLock held, SyncLock::acquire(*target));
    lock.emplace(std::move(held));
    fs.remove_abandoned_temporaries(*target);
  }

  SyncResult result;
  KDR_ASSIGN_OR_RETURN(const LocalFile old_file, open_target(*target, fs, result.target_existed));
  const std::shared_ptr<const KdrReader> old = old_file.reader;
  std::vector<LocalArchive> archives;
  std::vector<CutShortCopy> cut_short;
  if (old) archives.push_back({old, LocalOrigin::Target});
  if (old_file.cut_short) cut_short.push_back({old_file.cut_short, LocalOrigin::Target});
  for (const auto& seed : seeds) {
    KDR_ASSIGN_OR_RETURN(LocalFile file, open_local(seed, fs, [&] {
                           return ToolError::coded(ErrorCode::InvalidArgument,
                                                   fmt::format("{}: not a KDR archive, so no seed", seed.string()));
                         }));
    if (file.reader) archives.push_back({file.reader, LocalOrigin::Seed});
    if (file.cut_short) cut_short.push_back({file.cut_short, LocalOrigin::Seed});
  }

  KDR_ASSIGN_OR_RETURN(std::unique_ptr<SyncSource> opened, open_sync_source(request.source, run));
  SyncSource& source = *opened;
  SyncLocals locals{.target = old.get(), .target_path = *target};
  for (const LocalArchive& a : archives)
    if (a.origin == LocalOrigin::Seed) locals.seeds.push_back(a.reader.get());
  KDR_TRY(source.check_target(locals));
  const SyncLayout& layout = source.layout();
  KDR_ASSIGN_OR_RETURN(SyncPlan plan, cut_slots(layout, source_name));


  // Kept pieces are tied to the served version and to its manifest, which
  // proves them; a version under a reused validator has another manifest.
  std::string resume_key = source.resume_key();
  if (!resume_key.empty() && layout.manifest) resume_key += fmt::format("\n{:016x}", layout.manifest_hash);
  SyncPartial partial = resume_key.empty() || !layout.manifest
                            ? SyncPartial()
                            : SyncPartial::open(*target, resume_key, !request.dry_run, plan.largest_slot());
  // What a run for an older version kept is a seed like a copy cut short:
  // its pieces serve where the new index puts the same payloads.
  if (auto previous = partial.previous_version()) cut_short.push_back({std::move(previous), LocalOrigin::Seed});
  const LocalEntries local = LocalEntries::build(std::move(archives), local_sizes_wanted(source), std::move(cut_short));
  KDR_TRY(choose_origins(plan, source, local, partial, source_name));

  const bool target_existed = result.target_existed;
  result = std::move(plan.figures);
  result.target_existed = target_existed;
  result.length = layout.length;
  result.patch = source.is_patch();
  auto finish_traffic = [&] {
    const SyncTraffic t = source.traffic();
    result.bytes_received = t.bytes_received;
    result.requests = t.requests;
  };
  if (request.dry_run) {
    finish_traffic();
    return result;
  }
  // A target that already is the result is left alone: rewriting it would
  // only cost a full write.
  if (old && target_is_result(plan, layout, *old)) {
    result.unchanged = true;
    result.reused_from_target = result.entries;
    result.reused_bytes = layout.length - layout.head.size() - layout.tail.size();
    result.from_seeds = result.downloaded = result.fetch_bytes = result.resumed_bytes = 0;
    result.fetched.clear();
    partial.discard();
    finish_traffic();
    return result;
  }

  auto out = AtomicOutput::begin(*target, fs);
  if (!out) return std::unexpected(std::move(out.error()));
  std::unique_ptr<ByteSink> sink = out->sink();
  const std::string target_name = target->string();
  KDR_TRY(assemble_sync(plan, source, local, partial, *sink,
                        {.source_name = source_name,
                         .target_name = target_name,
                         .progress = run.progress,
                         .keep_going = request.keep_going}));
  sink.reset();
  KDR_TRY(out->commit());
  partial.discard();
  finish_traffic();
  return result;
}

}  // namespace kdr
