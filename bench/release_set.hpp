// The releases the update benchmarks (sync_bench, patch_bench) run on, as
// real releases differ: the scaled sample world with 1% and 10% of its
// records edited in place, 1% edited and grown by 200 bytes, one setup added
// (the kinematics asset derived again, another size), and the world at the
// next scale but one (records added, the asset grown), each made with its
// integrity manifest.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/sample_world_fixture.hpp"
#include "kelvadorin/testing/release_pair.hpp"
#include "kelvadorin/tools/dat2kdr.hpp"

namespace kdr::bench {

struct BenchRelease {
  std::string name;  // "1% edited", "scale 2 to 4", ...
  kdr::testing::ReleasePair pair;
};

// The world at `scale` converted with its integrity manifest to DIR/world.kdr.
inline std::optional<std::filesystem::path> converted_world(const std::filesystem::path& dir, uint32_t scale,
                                                            const char* program) {
  std::filesystem::create_directories(dir);
  auto world = generate_sample_world(dir, scale, /*loose=*/false, program);
  if (!world) return std::nullopt;
  kdr::ConvertOptions options;
  options.inputs = {{world->portal_container(), std::string(kdr::VUZ_PORTAL_NAMESPACE)},
                    {world->cell_container(), std::string(kdr::VUZ_CELL_NAMESPACE)}};
  options.integrity = true;
  const auto archive = dir / "world.kdr";
  if (auto converted = kdr::convert_to_archive(options, archive); !converted) {
    fmt::print(stderr, "{}: {}\n", program, converted.error().display());
    return std::nullopt;
  }
  return archive;
}

// Every release under `dir`, each in a folder of its own; empty on failure,
// after saying why.
inline std::vector<BenchRelease> make_bench_releases(const std::filesystem::path& dir, uint32_t scale,
                                                     const char* program) {
  const auto world = converted_world(dir / "base", scale, program);
  const auto larger = converted_world(dir / "larger", scale + 2, program);
  if (!world || !larger) return {};
  struct Edit {
    const char* name;
    const char* folder;
    kdr::testing::ReleaseEdits edits;
  } const edits[] = {
      {"1% edited", "r1", {.changed_fraction = 0.01}},
      {"10% edited", "r10", {.changed_fraction = 0.10}},
      {"1% grown by 200 bytes", "grown", {.changed_fraction = 0.01, .resize = 200, .added = 0, .removed = 0}},
      {"a setup added", "setup", {.changed_fraction = 0, .added = 0, .removed = 0, .setups_added = 1}},
  };
  std::vector<BenchRelease> releases;
  for (const Edit& e : edits) {
    std::filesystem::create_directories(dir / e.folder);
    auto pair = kdr::testing::make_release_pair(*world, dir / e.folder, e.edits);
    if (!pair) {
      fmt::print(stderr, "{}: {}\n", program, pair.error().display());
      return {};
    }
    std::filesystem::remove_all(dir / e.folder / "release.d");
    releases.push_back({e.name, std::move(*pair)});
  }
  auto scaled = kdr::testing::compare_releases(*world, *larger);
  if (!scaled) {
    fmt::print(stderr, "{}: {}\n", program, scaled.error().display());
    return {};
  }
  releases.push_back({fmt::format("scale {} to {}", scale, scale + 2), std::move(*scaled)});
  return releases;
}

}  // namespace kdr::bench
