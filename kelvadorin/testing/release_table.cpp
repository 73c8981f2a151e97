/*
 * Builds the release table by running the sample-world generator and kdr convert as shell
 * commands, deriving five edited pairs from the scale-1 world with make_release_pair, and adding
 * the worlds at scales 20 and 22 as a sixth pair. Each pair gives two cases, forward and reversed,
 * and each case gets its own patch from write_archive_patch. cases.tsv lists every case, with
 * paths relative to the table folder.
 */
#include "kelvadorin/testing/release_table.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kelvadorin/dat/internal/propagate.hpp"
#include "kelvadorin/testing/release_pair.hpp"
#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/tools/patch/make_patch.hpp"

namespace kdr::testing {

namespace {

// The single quotes keep a path with spaces as one shell word.
std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// The sample world at `scale`, converted with its integrity manifest.
ToolResult<std::filesystem::path> world_at(const std::filesystem::path& dir, uint32_t scale,
                                           const std::filesystem::path& kdr,
                                           const std::filesystem::path& sample_world) {
  const auto folder = dir / fmt::format("world-{}", scale);
  const auto archive = dir / fmt::format("world-{}.kdr", scale);
  // The generator writes the world folder at the given scale; on a nonzero exit its standard error
  // becomes the error message.
  auto made = run_command(fmt::format("{} {} --scale {}", quoted(sample_world), quoted(folder), scale), dir);
  if (made.status != 0) return std::unexpected(ToolError::validation("sample_world: " + made.err));
  // The world's portal and cell files are combined into one archive; running the command in `dir`
  // puts the capture files there.
  auto converted = run_command(fmt::format("{} convert -q --portal {} --cell {} -o {}", quoted(kdr),
                                           quoted(folder / "client_portal.dat"), quoted(folder / "client_cell_1.dat"),
                                           quoted(archive)),
                               dir);
  if (converted.status != 0) return std::unexpected(ToolError::validation("kdr convert: " + converted.err));
  return archive;
}

}  // namespace

ToolResult<std::vector<ReleaseTableCase>> make_release_table(const std::filesystem::path& dir,
                                                             const std::filesystem::path& kdr,
                                                             const std::filesystem::path& sample_world) {
  std::filesystem::create_directories(dir);
  KDR_ASSIGN_OR_RETURN(const auto world, world_at(dir, 1, kdr, sample_world));
  struct Edit {
    const char* name;
    ReleaseEdits edits;
  } const edits[] = {
      {"same size", {.changed_fraction = 0.02, .added = 0, .removed = 0}},
      {"grown", {.changed_fraction = 0.02, .resize = 200, .added = 0, .removed = 0}},
      {"shrunk", {.changed_fraction = 0.02, .resize = -100, .added = 0, .removed = 0}},
      {"setup added", {.changed_fraction = 0, .added = 0, .removed = 0, .setups_added = 1}},
      {"removed and added", {.changed_fraction = 0, .added = 3, .removed = 3}},
  };
  std::vector<std::pair<std::string, std::pair<std::filesystem::path, std::filesystem::path>>> pairs;
  for (const Edit& e : edits) {
    // Each pair gets its own folder named after its case, because make_release_pair always writes
    // old.kdr and new.kdr under the folder it is given.
    const auto folder = dir / std::string(e.name);
    std::filesystem::create_directories(folder);
    KDR_ASSIGN_OR_RETURN(ReleasePair pair, make_release_pair(world, folder, e.edits));
    // Once both archives exist, the extracted folder is no longer needed.
    std::filesystem::remove_all(folder / "release.d");
    pairs.push_back({e.name, {pair.old_archive, pair.new_archive}});
  }
  // The two scaled worlds are paired as they are, with no edits applied.
  KDR_ASSIGN_OR_RETURN(const auto small, world_at(dir, 20, kdr, sample_world));
  KDR_ASSIGN_OR_RETURN(const auto large, world_at(dir, 22, kdr, sample_world));
  pairs.push_back({"scale 20 to 22", {small, large}});

  std::vector<ReleaseTableCase> cases;
  std::string listing;
  for (const auto& [name, archives] : pairs)
    for (const bool reversed : {false, true}) {
      ReleaseTableCase c;
      c.name = reversed ? name + " reversed" : name;
      c.old_archive = reversed ? archives.second : archives.first;
      c.new_archive = reversed ? archives.first : archives.second;
      std::string file = c.name;
      // Spaces become hyphens in the patch file name, so "setup added reversed" gives
      // setup-added-reversed.patch.kdr.
      std::replace(file.begin(), file.end(), ' ', '-');
      c.patch = dir / (file + ".patch.kdr");
      KDR_TRY(write_archive_patch({c.old_archive, c.new_archive, c.patch}));
      listing += fmt::format("{}\t{}\t{}\t{}\n", c.name, std::filesystem::relative(c.old_archive, dir).string(),
                             std::filesystem::relative(c.new_archive, dir).string(),
                             std::filesystem::relative(c.patch, dir).string());
      cases.push_back(std::move(c));
    }
  // The listing is written only after every patch has been made; any earlier error returns without
  // it.
  write_file(dir / "cases.tsv", listing);
  return cases;
}

}  // namespace kdr::testing
