// Boot keep set over the scaled sample world: compute_boot_keep_set through
// an open archive (each fetch one index lookup and one payload read), beside
// the same computation over the whole archive loaded into a bundle. Reports
// keys per second and the reads each computation made. The world is generated
// and converted once per process, in a temporary folder.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>

#include "bench/sample_world_fixture.hpp"
#include "kelvadorin/dat/archive/archive_source.hpp"
#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/testing/temp_dir.hpp"
#include "kelvadorin/tools/dat2kdr.hpp"
#include "kelvadorin/tools/dat_shard.hpp"

namespace {

[[noreturn]] void die(const std::string& message) {
  fmt::print(stderr, "shard_bench: {}\n", message);
  std::exit(1);
}

// The scaled world's full archive, opened, and the same records as a bundle.
class World {
 public:
  static constexpr uint32_t kScale = 60;
  static World& get() {
    static World world;
    return world;
  }
  const kdr::KdrReader& reader() const { return *reader_; }
  const kdr::Bundle& bundle() const { return bundle_; }
  uint64_t archive_entries() const { return reader_->header().entry_count; }

 private:
  World() {
    auto world = kdr::bench::generate_sample_world(dir_.path(), kScale, /*loose=*/false, "shard_bench");
    if (!world) std::exit(1);
    kdr::ConvertOptions options;
    options.inputs = {{world->portal_container(), std::string(kdr::VUZ_PORTAL_NAMESPACE)},
                      {world->cell_container(), std::string(kdr::VUZ_CELL_NAMESPACE)}};
    const auto archive = dir_ / "world.kdr";
    if (auto converted = kdr::convert_to_archive(options, archive); !converted) die(converted.error().display());
    auto reader = kdr::KdrReader::open(archive);
    if (!reader) die(reader.error().display());
    reader_.emplace(std::move(*reader));
    auto it = reader_->entries();
    while (true) {
      auto next = it.next();
      if (!next) die(next.error().display());
      if (!*next) break;
      auto data = reader_->read_entry_data(**next);
      if (!data) die(data.error().display());
      bundle_.emplace(std::pair{std::string((*next)->namespace_label()), (*next)->file_id}, std::move(*data));
    }
  }

  kdr::testing::TempDir dir_;
  std::optional<kdr::KdrReader> reader_;
  kdr::Bundle bundle_;
};

// Counts the fetches a bundle-backed walk makes, as the archive source does.
class CountingBundleSource final : public kdr::ResourceSource {
 public:
  explicit CountingBundleSource(const kdr::Bundle& bundle) : inner_(bundle) {}
  kdr::Result<kdr::Bytes> get_file_by_key(const kdr::ResourceKey& key) const override {
    ++reads_;
    return inner_.get_file_by_key(key);
  }
  uint64_t reads() const { return reads_; }

 private:
  kdr::BundleSource inner_;
  mutable uint64_t reads_ = 0;
};

// The keep set at the default spawn over a fresh `Source` made from `backing`
// each round; keys per second and the reads one computation made.
template <class Source, class Backing>
void keep_set_bench(benchmark::State& state, const Backing& backing) {
  size_t keys = 0;
  uint64_t reads = 0;
  for (auto _ : state) {
    Source source(backing);
    auto keep = kdr::compute_boot_keep_set(source, kdr::DEFAULT_SPAWN_LANDBLOCK);
    keys = keep.size();
    reads = source.reads();
    benchmark::DoNotOptimize(keep);
  }
  state.counters["keys"] = static_cast<double>(keys);
  state.counters["reads"] = static_cast<double>(reads);
  state.counters["keys/s"] = benchmark::Counter(static_cast<double>(keys), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["archive_entries"] = static_cast<double>(World::get().archive_entries());
}

void BM_KeepSetThroughArchive(benchmark::State& state) {
  keep_set_bench<kdr::KdrReaderSource>(state, World::get().reader());
}

void BM_KeepSetOverBundle(benchmark::State& state) {
  keep_set_bench<CountingBundleSource>(state, World::get().bundle());
}

BENCHMARK(BM_KeepSetThroughArchive)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_KeepSetOverBundle)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
