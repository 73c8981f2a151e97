/*
 * Runs a sync into an in-memory sink. It opens the target, when that file exists, and each seed as
 * local archives, then lets the source check the target. It then cuts the source layout into a
 * plan, chooses where each piece comes from with an empty partial state, and assembles the result.
 * Any failing step returns its error at once.
 */
#include "kelvadorin/testing/sync_assembler.hpp"

#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/dat/internal/propagate.hpp"
#include "kelvadorin/tools/sync/local_entries.hpp"
#include "kelvadorin/tools/sync/sync_assembly.hpp"
#include "kelvadorin/tools/sync/sync_partial.hpp"
#include "kelvadorin/tools/sync/sync_plan.hpp"

namespace kdr::testing {

ToolResult<AssembledArchive> assemble_from_source(SyncSource& source, const std::filesystem::path& target,
                                                  const std::vector<std::filesystem::path>& seeds) {
  std::vector<LocalArchive> archives;
  SyncLocals locals{.target_path = target};
  auto open = [&](const std::filesystem::path& path, LocalOrigin origin) -> ToolResult<void> {
    auto reader = KdrReader::open(path);
    if (!reader) return std::unexpected(ToolError::from_dat(reader.error(), reader.error().display()));
    archives.push_back({std::make_shared<const KdrReader>(std::move(*reader)), origin});
    return {};
  };
  if (std::filesystem::exists(target)) KDR_TRY(open(target, LocalOrigin::Target));
  for (const auto& seed : seeds) KDR_TRY(open(seed, LocalOrigin::Seed));
  // Locals receive raw pointers to the readers held by the shared pointers, not pointers into
  // `archives`, so moving the vector into LocalEntries below does not move the readers they point
  // at.
  for (const LocalArchive& a : archives)
    (a.origin == LocalOrigin::Target ? locals.target : locals.seeds.emplace_back()) = a.reader.get();
  KDR_TRY(source.check_target(locals));
  KDR_ASSIGN_OR_RETURN(SyncPlan plan, cut_slots(source.layout(), "the source"));
  const LocalEntries local = LocalEntries::build(std::move(archives), local_sizes_wanted(source));
  SyncPartial none;
  KDR_TRY(choose_origins(plan, source, local, none, "the source"));
  MemorySink out;
  KDR_TRY(assemble_sync(plan, source, local, none, out, {.source_name = "the source", .target_name = "memory"}));
  AssembledArchive assembled;
  assembled.bytes = out.take();
  // Counted from the plan once origins have been chosen.
  assembled.fetched = plan.source_pieces().size();
  assembled.figures = std::move(plan.figures);
  return assembled;
}

}  // namespace kdr::testing
