// Container reader throughput: opening a container (the directory walk) and
// reading every record of it, beside reading the same records from a loose
// folder, in wall-clock bytes per second. Two sets of inputs, each written
// once per process in a temporary folder and read warm from the page cache:
// about 66 MiB in 4096 random records of 1 to 32 KiB at two block sizes, and
// the sample world at scale 60 (client_portal.dat in 1024-byte blocks,
// client_cell_1.dat in 256-byte blocks, and the same records as loose folders).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>

#include "bench/sample_world_fixture.hpp"
#include "kelvadorin/testing/container_writer.hpp"
#include "kelvadorin/testing/temp_dir.hpp"
#include "kelvadorin/tools/input/container_file.hpp"

namespace {

// Number of records in the generated input set, reported as the records counter by
// BM_ContainerOpen.
constexpr size_t kRecords = 4096;

class Inputs {
 public:
  // The inputs are built on the first call and then shared by every benchmark in the process, so
  // the writing cost falls before the timed loops.
  static Inputs& get() {
    static Inputs inputs;
    return inputs;
  }
  const std::filesystem::path& folder() const { return folder_; }
  uint64_t bytes() const { return bytes_; }

  // The container of the same records with `block_size` blocks, written on first use.
  const std::filesystem::path& container(uint32_t block_size) {
    // try_emplace inserts only for a block size not seen before, so each container is written
    // once. The returned reference stays valid because std::map does not move its elements when
    // later sizes are added.
    auto [it, fresh] = containers_.try_emplace(block_size);
    if (fresh) {
      it->second = dir_ / fmt::format("client_portal_{}.dat", block_size);
      kdr::testing::write_container(it->second, records_, {.block_size = block_size});
    }
    return it->second;
  }

 private:
  // folder_ is built from dir_, which works only because dir_ is declared first. Reordering those
  // fields would use dir_ before it is constructed.
  Inputs() : folder_(dir_ / "loose") {
    std::filesystem::create_directories(folder_);
    uint64_t state = 0x9E3779B97F4A7C15u;
    // An xorshift generator with a fixed seed, so every run writes the same record sizes and
    // bytes.
    auto next = [&] {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      return state;
    };
    for (size_t i = 0; i < kRecords; ++i) {
      // Ids step by 5 from 0x01000000, so record 2 gets 0x0100000A.
      uint32_t id = 0x01000000 + static_cast<uint32_t>(i) * 5;
      // Sizes run from 1024 to 1024 + 31743 = 32767 bytes.
      kdr::Bytes data(1024 + next() % (31 * 1024));
      for (auto& b : data) b = static_cast<std::byte>(next());
      // Running total that read_all(state, input) checks each pass against.
      bytes_ += data.size();
      std::ofstream out(folder_ / (kdr::hex_id(id) + ".bin"), std::ios::binary);
      out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
      records_.push_back({id, std::move(data)});
    }
  }

  kdr::testing::TempDir dir_;
  std::filesystem::path folder_;
  std::vector<kdr::testing::ContainerRecord> records_;
  std::map<uint32_t, std::filesystem::path> containers_;
  uint64_t bytes_ = 0;
};

[[noreturn]] void die(const kdr::ToolError& e) {
  std::fprintf(stderr, "container_bench: %s\n", e.display().c_str());
  std::exit(1);
}

// Sums the sizes of all records in index order and exits the process on the first failed read.
// DoNotOptimize keeps each read from being dropped.
uint64_t read_all(const kdr::RecordInput& input) {
  uint64_t total = 0;
  for (size_t i = 0; i < input.records().size(); ++i) {
    auto bytes = input.read(i);
    if (!bytes) die(bytes.error());
    total += bytes->size();
    benchmark::DoNotOptimize(bytes->data());
  }
  return total;
}

void read_all(benchmark::State& state, const kdr::RecordInput& input) {
  // Meant only for inputs built from Inputs. The sample-world benchmarks use the overload above,
  // because their totals differ.
  if (read_all(input) != Inputs::get().bytes()) state.SkipWithError("records read do not add up to the records written");
}

// The sample world, generated on first use.
class SampleWorldInputs {
 public:
  static constexpr uint32_t kScale = 60;
  static SampleWorldInputs& get() {
    static SampleWorldInputs inputs;
    return inputs;
  }
  const kdr::bench::SampleWorld& world() const { return world_; }

 private:
  SampleWorldInputs() {
    auto world = kdr::bench::generate_sample_world(dir_.path(), kScale, /*loose=*/true, "container_bench");
    // A failed generation ends the process, so world_ is never left unset.
    if (!world) std::exit(1);
    world_ = *world;
  }
  kdr::testing::TempDir dir_;
  kdr::bench::SampleWorld world_;
};

template <class Open>
void read_sample_world(benchmark::State& state, Open open, const std::filesystem::path& portal,
                       const std::filesystem::path& cell) {
  auto portal_input = open(portal);
  auto cell_input = open(cell);
  if (!portal_input) die(portal_input.error());
  if (!cell_input) die(cell_input.error());
  uint64_t bytes = 0;
  // Both inputs are opened before the loop, so only reads are timed. bytes holds the total of the
  // last pass, which is then multiplied by the iteration count.
  for (auto _ : state) bytes = read_all(**portal_input) + read_all(**cell_input);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["records"] =
      static_cast<double>((*portal_input)->records().size() + (*cell_input)->records().size());
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_SampleWorldContainersReadAll(benchmark::State& state) {
  const auto& w = SampleWorldInputs::get().world();
  read_sample_world(
      state, [](const std::filesystem::path& p) { return kdr::ContainerFile::open(p); }, w.portal_container(),
      w.cell_container());
}

void BM_SampleWorldFoldersReadAll(benchmark::State& state) {
  const auto& w = SampleWorldInputs::get().world();
  read_sample_world(
      state, [](const std::filesystem::path& p) { return kdr::open_loose_folder(p); }, w.portal_folder(),
      w.cell_folder());
}

void BM_ContainerOpen(benchmark::State& state) {
  // range(0) is the block size from Arg(1024) or Arg(4096). The container is written here, before
  // the timed loop.
  const auto& path = Inputs::get().container(static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    // Opening inside the loop times the directory walk on every iteration. The file is released at
    // the end of each pass.
    auto file = kdr::ContainerFile::open(path);
    if (!file) die(file.error());
    benchmark::DoNotOptimize(file->get());
  }
  state.counters["records"] = kRecords;
}

void BM_ContainerReadAll(benchmark::State& state) {
  const auto& path = Inputs::get().container(static_cast<uint32_t>(state.range(0)));
  // Opened once outside the loop, so only the reads are measured.
  auto file = kdr::ContainerFile::open(path);
  if (!file) die(file.error());
  for (auto _ : state) read_all(state, **file);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Inputs::get().bytes()));
}

void BM_LooseFolderReadAll(benchmark::State& state) {
  auto folder = kdr::open_loose_folder(Inputs::get().folder());
  if (!folder) die(folder.error());
  for (auto _ : state) read_all(state, **folder);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Inputs::get().bytes()));
}

// UseRealTime reports wall-clock time, matching the bytes-per-second goal, rather than CPU time of
// the main thread.
BENCHMARK(BM_ContainerOpen)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ContainerReadAll)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LooseFolderReadAll)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SampleWorldContainersReadAll)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SampleWorldFoldersReadAll)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
