// Conversion benchmark: the sample world at a scale of at least 200 MB of
// records, converted in full mode, beside bare zstd level 3 compression of
// the same record files one at a time. The world is generated once into a
// temporary folder by the sample_world program next to this one. Rounds
// alternate the two passes and the best round of each is reported, so a
// busy neighbour on the machine hurts both alike.
//
// Each conversion runs in a child process, so its peak memory (ru_maxrss)
// is the conversion's alone. The conversion runs with one compression thread
// and with two, whose archives must be identical. Targets: one thread at
// least 95% of the bare compression throughput (CPU time), two threads at
// least 1.7 times as fast as one (wall clock), peak memory under 100 MB. A
// missed target is reported; the program fails only when something does not
// work.
//
// Usage: convert_bench [--scale N] [--rounds R]
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/sample_world_fixture.hpp"
#include "kelvadorin/tools/dat2kdr.hpp"
#include "kelvadorin/tools/input/record_input.hpp"
#include "kelvadorin/testing/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kDefaultScale = 300;  // about 215 MB of records
constexpr uint64_t kMinBytes = 200ull * 1000 * 1000;
constexpr double kThroughputTarget = 0.95;
constexpr double kParallelTarget = 1.7;
constexpr double kPeakMemoryTargetMb = 100.0;

double mb(uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double cpu_seconds(const rusage& u) {
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

double own_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return cpu_seconds(u);
}

// Lists the folders, reads every record the way the conversion does and
// compresses it alone; nothing is written.
struct BarePass {
  double seconds = 0;
  double cpu = 0;
  uint64_t compressed = 0;
};

// With `threads` > 1, each thread lists the folders itself and takes every
// threads-th record: the machine's own ceiling for spreading this work.
std::optional<BarePass> compress_all(const std::vector<std::filesystem::path>& folders, unsigned threads = 1) {
  std::atomic<bool> failed = false;
  std::atomic<uint64_t> compressed = 0;
  auto pass = [&](unsigned part) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    if (!cctx) return (void)(failed = true);
    std::vector<char> out;
    uint64_t mine = 0, n = 0;
    for (const auto& path : folders) {
      auto folder = kdr::open_loose_folder(path);
      if (!folder) {
        fmt::print(stderr, "convert_bench: {}\n", folder.error().display());
        failed = true;
        break;
      }
      for (size_t i = 0; i < (*folder)->records().size() && !failed; ++i) {
        if (n++ % threads != part) continue;
        auto data = (*folder)->read(i);
        if (!data) {
          fmt::print(stderr, "convert_bench: {}\n", data.error().display());
          failed = true;
          break;
        }
        out.resize(ZSTD_compressBound(data->size()));
        size_t c = ZSTD_compressCCtx(cctx, out.data(), out.size(), data->data(), data->size(), 3);
        if (ZSTD_isError(c)) failed = true;
        mine += std::min<uint64_t>(c, data->size());
      }
    }
    compressed += mine;
    ZSTD_freeCCtx(cctx);
  };
  BarePass result;
  const auto t0 = Clock::now();
  const double cpu0 = own_cpu_seconds();
  if (threads == 1) {
    pass(0);
  } else {
    std::vector<std::thread> pool;
    for (unsigned part = 0; part < threads; ++part) pool.emplace_back(pass, part);
    for (auto& t : pool) t.join();
  }
  result.seconds = seconds_since(t0);
  result.cpu = own_cpu_seconds() - cpu0;
  result.compressed = compressed;
  if (failed) return std::nullopt;
  return result;
}

struct ConvertPass {
  double seconds = 0;
  double cpu = 0;
  double peak_mb = 0;
  uint64_t archive_bytes = 0;
};

// Converts in a forked child; the child reports its time through a pipe and
// its peak resident memory comes back with its exit status.
std::optional<ConvertPass> convert_in_child(const kdr::ConvertOptions& options, unsigned threads,
                                            const std::filesystem::path& out) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    close(fds[0]);
    const auto t0 = Clock::now();
    auto summary = kdr::convert_to_archive(options, out, {.threads = threads});
    double seconds = seconds_since(t0);
    if (!summary) {
      fmt::print(stderr, "convert_bench: {}\n", summary.error().display());
      _exit(1);
    }
    ConvertPass pass{seconds, 0, 0, summary->archive_bytes};
    ssize_t written = write(fds[1], &pass, sizeof pass);
    _exit(written == static_cast<ssize_t>(sizeof pass) ? 0 : 1);
  }
  close(fds[1]);
  ConvertPass pass;
  ssize_t got = read(fds[0], &pass, sizeof pass);
  close(fds[0]);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      got != static_cast<ssize_t>(sizeof pass))
    return std::nullopt;
  pass.peak_mb = static_cast<double>(usage.ru_maxrss) * 1024.0 / 1e6;  // ru_maxrss is in KiB
  pass.cpu = cpu_seconds(usage);
  return pass;
}

// Compared in pieces: holding both archives would grow this process, and the
// next conversion's child inherits what it holds.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() || !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
  }
  return fa.eof() && fb.eof();
}

double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t scale = kDefaultScale;
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--scale" && i + 1 < argc)
      scale = static_cast<uint32_t>(std::max(1l, std::atol(argv[++i])));
    else if (arg == "--rounds" && i + 1 < argc)
      rounds = std::max(1, std::atoi(argv[++i]));
    else {
      fmt::print(stderr, "usage: convert_bench [--scale N] [--rounds R]\n");
      return 2;
    }
  }

  // The loose folders, so that bare compression reads the same files one at a time.
  kdr::testing::TempDir dir;
  const auto generated = kdr::bench::generate_sample_world(dir.path(), scale, /*loose=*/true, "convert_bench");
  if (!generated) return 1;
  const auto& world = generated->root;
  const double gen_seconds = generated->seconds;

  struct {
    uint64_t records = 0;
    uint64_t bytes = 0;
  } inputs;
  std::vector<std::filesystem::path> folders;
  kdr::ConvertOptions options;
  for (auto [sub, ns] : {std::pair{"portal", kdr::VUZ_PORTAL_NAMESPACE}, std::pair{"cell", kdr::VUZ_CELL_NAMESPACE}}) {
    auto folder = kdr::open_loose_folder(world / sub);
    if (!folder) {
      fmt::print(stderr, "convert_bench: {}\n", folder.error().display());
      return 1;
    }
    for (const auto& r : (*folder)->records()) {
      ++inputs.records;
      inputs.bytes += r.size;
    }
    folders.push_back(world / sub);
    options.inputs.push_back({world / sub, std::string(ns)});
  }
  fmt::print("sample world, scale {}: {} records, {:.1f} MB, generated in {:.1f} s\n", scale, inputs.records,
             mb(inputs.bytes), gen_seconds);
  if (inputs.bytes < kMinBytes)
    fmt::print("note: below the 200 MB the targets are stated for; raise --scale\n");

  std::optional<BarePass> best_bare, best_bare2;
  std::optional<ConvertPass> best_convert, best_parallel;
  double worst_peak = 0;
  double best_bare_cpu = 1e30, best_convert_cpu = 1e30;
  const double parent_mb = resident_mb();
  for (int round = 0; round < rounds; ++round) {
    // Into a new file each time: replacing the last round's archive would
    // charge the conversion with freeing its pages.
    std::filesystem::remove(dir / "world.kdr");
    auto bare = compress_all(folders);
    auto bare2 = compress_all(folders, 2);
    auto converted = convert_in_child(options, 1, dir / "world.kdr");
    std::filesystem::remove(dir / "world2.kdr");
    auto parallel = convert_in_child(options, 2, dir / "world2.kdr");
    if (!bare || !bare2 || !converted || !parallel) {
      fmt::print(stderr, "convert_bench: round {} failed\n", round + 1);
      return 1;
    }
    if (!same_file(dir / "world.kdr", dir / "world2.kdr")) {
      fmt::print(stderr, "convert_bench: --jobs 2 wrote other bytes than --jobs 1\n");
      return 1;
    }
    fmt::print("round {}: zstd-3 {:.2f} s ({:.2f} s CPU), on 2 threads {:.2f} s, convert {:.2f} s ({:.2f} s CPU), "
               "--jobs 2 {:.2f} s, peak {:.1f} / {:.1f} MB\n",
               round + 1, bare->seconds, bare->cpu, bare2->seconds, converted->seconds, converted->cpu,
               parallel->seconds, converted->peak_mb, parallel->peak_mb);
    if (!best_parallel || parallel->seconds < best_parallel->seconds) best_parallel = parallel;
    worst_peak = std::max(worst_peak, parallel->peak_mb);
    if (!best_bare || bare->seconds < best_bare->seconds) best_bare = bare;
    if (!best_bare2 || bare2->seconds < best_bare2->seconds) best_bare2 = bare2;
    if (!best_convert || converted->seconds < best_convert->seconds) best_convert = converted;
    best_bare_cpu = std::min(best_bare_cpu, bare->cpu);
    best_convert_cpu = std::min(best_convert_cpu, converted->cpu);
    worst_peak = std::max(worst_peak, converted->peak_mb);
  }

  auto rate = [&](double seconds) { return fmt::format("{:>9.0f} records/s {:>8.1f} MB/s", inputs.records / seconds,
                                                        mb(inputs.bytes) / seconds); };
  const double ratio = best_bare->seconds / best_convert->seconds;
  const double cpu_ratio = best_bare_cpu / best_convert_cpu;
  fmt::print("\nbest round, wall clock:\n");
  fmt::print("  {:<26} {}  (output {:.1f} MB)\n", "bare zstd-3, file by file", rate(best_bare->seconds),
             mb(best_bare->compressed));
  fmt::print("  {:<26} {}  (archive {:.1f} MB)\n", "kdr convert --mode full", rate(best_convert->seconds),
             mb(best_convert->archive_bytes));
  fmt::print("  {:<26} {}  (the same bytes)\n", "kdr convert --jobs 2", rate(best_parallel->seconds));
  fmt::print("best round, CPU time (what a shared machine's other load does not blur):\n");
  fmt::print("  {:<26} {}\n", "bare zstd-3, file by file", rate(best_bare_cpu));
  fmt::print("  {:<26} {}\n", "kdr convert --mode full", rate(best_convert_cpu));
  fmt::print("convert peak memory: {:.1f} MB (of which {:.1f} MB the benchmark process held when it forked)\n",
             worst_peak, parent_mb);
  fmt::print("\ntargets:\n");
  const double speedup = best_convert->seconds / best_parallel->seconds;
  fmt::print("  --jobs 1 throughput >= {:.0f}% of bare zstd-3 (CPU): {:.0f}% CPU, {:.0f}% wall clock  {}\n",
             100 * kThroughputTarget, 100 * cpu_ratio, 100 * ratio, cpu_ratio >= kThroughputTarget ? "PASS" : "MISS");
  fmt::print("  --jobs 2 >= {:.1f}x as fast as --jobs 1 (wall clock): {:.2f}x  {}\n", kParallelTarget, speedup,
             speedup >= kParallelTarget ? "PASS" : "MISS");
  fmt::print("    (this machine's ceiling: bare zstd-3 on 2 threads is {:.2f}x as fast as on one)\n",
             best_bare->seconds / best_bare2->seconds);
  fmt::print("  peak memory < {:.0f} MB: {:.1f} MB  {}\n", kPeakMemoryTargetMb, worst_peak,
             worst_peak < kPeakMemoryTargetMb ? "PASS" : "MISS");
  return 0;
}
