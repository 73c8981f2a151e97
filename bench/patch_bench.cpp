// Patch archives against the byte-level delta tools, on the releases of
// bench/release_set.hpp (the scaled sample world with records edited in
// place, grown, a setup added, and the world at a larger scale). For each
// release and tool: the patch's size and the time to make it
// (once) and to apply it (`xdelta3 -e -s` / `xdelta3 -d -s`, `bsdiff` /
// `bspatch`). kdr's patch is applied as `kdr sync PATCH TARGET` applies it,
// to a copy of the old release, every entry checked against the new
// release's manifest. Every applied result is compared with the new release
// byte for byte; a summary table follows the benchmark's own output.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/release_set.hpp"
#include "kelvadorin/testing/release_pair.hpp"
#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/testing/temp_dir.hpp"
#include "kelvadorin/tools/dat2kdr.hpp"
#include "kelvadorin/tools/patch/make_patch.hpp"
#include "kelvadorin/tools/sync/sync_archive.hpp"

namespace {

namespace fs = std::filesystem;
using kdr::testing::run_command;

constexpr uint32_t kScale = 40;
bool g_failed = false;

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// The releases, made once.
class Releases {
 public:
  static Releases& get() {
    static Releases releases;
    return releases;
  }
  size_t size() const { return releases_.size(); }
  const std::string& name(size_t k) const { return releases_.at(k).name; }
  const kdr::testing::ReleasePair& pair(size_t k) const { return releases_.at(k).pair; }
  fs::path dir(size_t k) const { return dir_ / fmt::format("apply{}", k); }

 private:
  Releases() {
    releases_ = kdr::bench::make_bench_releases(dir_.path(), kScale, "patch_bench");
    if (releases_.empty()) std::exit(1);
    for (size_t k = 0; k < releases_.size(); ++k) fs::create_directories(dir(k));
  }

  kdr::testing::TempDir dir_;
  std::vector<kdr::bench::BenchRelease> releases_;
};

struct Row {
  uint64_t patch_bytes = 0;
  double make_seconds = 0;
  double apply_seconds = 0;
};
std::map<std::pair<std::string, size_t>, Row> g_rows;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool same_file(const fs::path& a, const fs::path& b) {
  return kdr::testing::read_file(a) == kdr::testing::read_file(b);
}

// One tool's patch of one release: made once, applied each iteration.
struct Tool {
  std::string name;
  // The programs it runs, which must be installed (none for kdr's own).
  std::vector<std::string> programs;
  // Makes `patch` from the pair; false on failure.
  std::function<bool(const kdr::testing::ReleasePair&, const fs::path& patch, const fs::path& scratch)> make;
  // Applies `patch` to the old release, writing `out`; false on failure.
  std::function<bool(const kdr::testing::ReleasePair&, const fs::path& patch, const fs::path& out,
                     const fs::path& scratch)>
      apply;
};

bool shell(const std::string& command, const fs::path& scratch) {
  auto r = run_command(command, scratch);
  if (r.status != 0) fmt::print(stderr, "patch_bench: {} failed: {}\n", command, r.err);
  return r.status == 0;
}

std::vector<Tool> tools() {
  return {
      {"kdr",
       {},
       [](const auto& pair, const fs::path& patch, const fs::path&) {
         auto made = kdr::write_archive_patch({pair.old_archive, pair.new_archive, patch});
         if (!made) fmt::print(stderr, "patch_bench: {}\n", made.error().display());
         return made.has_value();
       },
       [](const auto& pair, const fs::path& patch, const fs::path& out, const fs::path&) {
         // As a user applies it: kdr sync on a copy of the old release.
         std::error_code ec;
         fs::copy_file(pair.old_archive, out, fs::copy_options::overwrite_existing, ec);
         if (ec) return false;
         auto applied = kdr::sync_archive({.source = patch.string(), .target = out});
         if (!applied) fmt::print(stderr, "patch_bench: {}\n", applied.error().display());
         return applied.has_value();
       }},
      {"xdelta3",
       {"xdelta3"},
       [](const auto& pair, const fs::path& patch, const fs::path& scratch) {
         return shell(fmt::format("xdelta3 -e -f -s {} {} {}", q(pair.old_archive), q(pair.new_archive), q(patch)),
                      scratch);
       },
       [](const auto& pair, const fs::path& patch, const fs::path& out, const fs::path& scratch) {
         return shell(fmt::format("xdelta3 -d -f -s {} {} {}", q(pair.old_archive), q(patch), q(out)), scratch);
       }},
      {"bsdiff",
       {"bsdiff", "bspatch"},
       [](const auto& pair, const fs::path& patch, const fs::path& scratch) {
         return shell(fmt::format("bsdiff {} {} {}", q(pair.old_archive), q(pair.new_archive), q(patch)), scratch);
       },
       [](const auto& pair, const fs::path& patch, const fs::path& out, const fs::path& scratch) {
         return shell(fmt::format("bspatch {} {} {}", q(pair.old_archive), q(out), q(patch)), scratch);
       }},
  };
}

void BM_Patch(benchmark::State& state, const Tool& tool, size_t release) {
  for (const auto& program : tool.programs)
    if (run_command("command -v " + program, fs::temp_directory_path()).status != 0) {
      state.SkipWithError((program + " is not installed (scripts/install-deps.sh installs it)").c_str());
      return;
    }
  const auto& pair = Releases::get().pair(release);
  const fs::path scratch = Releases::get().dir(release);
  const fs::path patch = scratch / fmt::format("{}.patch", tool.name);
  const fs::path out = scratch / fmt::format("{}.applied", tool.name);
  const auto t0 = std::chrono::steady_clock::now();
  if (!tool.make(pair, patch, scratch)) {
    g_failed = true;
    state.SkipWithError("making the patch failed");
    return;
  }
  Row& row = g_rows[{tool.name, release}];
  row.make_seconds = seconds_since(t0);
  row.patch_bytes = fs::file_size(patch);
  double applied = 0;
  uint64_t rounds = 0;
  for (auto _ : state) {
    const auto t1 = std::chrono::steady_clock::now();
    if (!tool.apply(pair, patch, out, scratch)) {
      g_failed = true;
      state.SkipWithError("applying the patch failed");
      return;
    }
    applied += seconds_since(t1);
    ++rounds;
  }
  row.apply_seconds = applied / static_cast<double>(rounds);
  if (!same_file(out, pair.new_archive)) {
    g_failed = true;
    state.SkipWithError("the applied patch is not the new release");
    return;
  }
  state.counters["patch_bytes"] = static_cast<double>(row.patch_bytes);
  state.counters["make_s"] = row.make_seconds;
}

void print_summary() {
  if (g_rows.empty()) return;
  fmt::print("\npatch size and apply time, sample world at scale {}:\n", kScale);
  for (size_t k = 0; k < Releases::get().size(); ++k) {
    const auto& pair = Releases::get().pair(k);
    fmt::print("  {} ({} keys changed, {} removed; new release {} bytes)\n", Releases::get().name(k),
               pair.changed.size(), pair.removed.size(), fs::file_size(pair.new_archive));
    for (const auto& tool : {"kdr", "xdelta3", "bsdiff"}) {
      auto found = g_rows.find({tool, k});
      if (found == g_rows.end()) continue;
      fmt::print("    {:<8} {:>10} bytes  made in {:7.3f} s  applied in {:7.3f} s\n", tool, found->second.patch_bytes,
                 found->second.make_seconds, found->second.apply_seconds);
    }
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  static const std::vector<Tool> all = tools();
  for (size_t k = 0; k < Releases::get().size(); ++k)
    for (const Tool& tool : all)
      benchmark::RegisterBenchmark(fmt::format("patch/{}/{}", tool.name, Releases::get().name(k)).c_str(), BM_Patch,
                                   tool, k)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(3)
          ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_summary();
  return g_failed ? 1 : 0;
}
