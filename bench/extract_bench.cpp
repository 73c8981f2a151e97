// Extraction benchmark: the scaled sample world (at least 200 MB of records)
// converted to an archive, extracted with extract_archive into a fresh
// folder, beside the system's tar program unpacking a plain uncompressed tar
// of exactly the files extract wrote (the same folder layout, manifest
// included) into another fresh folder. The tar is made once, from the first
// extraction. Rounds alternate the two, each round starting with the other
// one, and the best round of each is reported, so a busy neighbour on the
// machine hurts both alike. Each round's output folders are removed outside
// the timed part.
//
// Extraction flushes what it wrote to stable storage before it returns; tar
// does not. So each is compared with the other making the same promise:
// kdr extract --no-sync (through UnflushedFileSystem), which leaves the
// flush to the system as tar does, against tar -x; and kdr extract against
// tar -x followed by a syncfs of its output, both leaving the files on disk.
// That flush also keeps tar's dirty pages from being charged to the next
// extraction. kdr extract against tar -x alone is printed for information.
//
// Target: extract at least as fast as tar -x, like for like (wall clock,
// best rounds).
// Extraction runs with one job per core; --jobs sets another count, and the
// files are also extracted with one job each round, for information. The
// processor time (user and system) of the best rounds is printed beside the
// wall clock, and, when strace is installed, the system calls per file of a
// kdr extract and a tar -x of the same files (strace -c -f, one run each).
//
// Usage: extract_bench [--scale N] [--rounds R] [--jobs J]
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/sample_world_fixture.hpp"
#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/testing/temp_dir.hpp"
#include "kelvadorin/tools/dat2kdr.hpp"
#include "kelvadorin/tools/extract/extract.hpp"
#include "kelvadorin/tools/io/unflushed_file_system.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kDefaultScale = 300;  // about 215 MB of records
constexpr uint64_t kMinBytes = 200ull * 1000 * 1000;

double mb(uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

[[noreturn]] void die(const std::string& message) {
  fmt::print(stderr, "extract_bench: {}\n", message);
  std::exit(1);
}

std::string load_average() {
  double load[3] = {};
  if (getloadavg(load, 3) != 3) return "unknown";
  return fmt::format("{:.2f} {:.2f} {:.2f}", load[0], load[1], load[2]);
}

double cpu_seconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Runs `argv` as a child process (found on PATH) and waits for it; false
// when it cannot start or does not exit with 0. `cpu`, when given, receives
// the child's processor time.
bool run_program(const std::vector<std::string>& args, double* cpu = nullptr) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return false;
  if (cpu) *cpu = cpu_seconds(usage);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The system calls a command makes, all threads, by strace -c -f; nullopt
// when strace is missing or the command fails.
std::optional<uint64_t> system_calls(const std::vector<std::string>& command, const fs::path& report) {
  std::vector<std::string> args = {"strace", "-f", "-c", "-o", report.string()};
  args.insert(args.end(), command.begin(), command.end());
  if (!run_program(args)) return std::nullopt;
  // The last line: "100.00  SECONDS  USECS/CALL  CALLS  [ERRORS]  total".
  std::ifstream in(report);
  std::string line, last;
  while (std::getline(in, line))
    if (line.find(" total") != std::string::npos) last = line;
  std::istringstream fields(last);
  double percent = 0, seconds = 0;
  uint64_t per_call = 0, calls = 0;
  if (!(fields >> percent >> seconds >> per_call >> calls)) return std::nullopt;
  return calls;
}

// Flushes the file system holding `dir`.
void sync_folder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::syncfs(fd) != 0) die("cannot flush " + dir.string());
  ::close(fd);
}

void remove_folder(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) die(fmt::format("cannot remove {}: {}", dir.string(), ec.message()));
}

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return cpu_seconds(usage);
}

// Its processor time, every thread's, goes to `cpu` when given. Through
// `files` when given (the unflushed file system for --no-sync).
double extract_once(const kdr::KdrReader& reader, const fs::path& out, unsigned jobs, kdr::ExtractSummary& summary,
                    double* cpu = nullptr, kdr::FileSystem* files = nullptr) {
  const double cpu0 = process_cpu_seconds();
  const auto t0 = Clock::now();
  auto r = kdr::extract_archive(reader, out, kdr::EntrySelection{}, {.threads = jobs, .file_system = files});
  const double seconds = seconds_since(t0);
  if (cpu) *cpu = process_cpu_seconds() - cpu0;
  if (!r) die(r.error().display());
  summary = *r;
  return seconds;
}

struct TarPass {
  double seconds = 0;       // tar -x alone
  double with_sync = 0;     // and a syncfs of its output
  double cpu = 0;           // tar's processor time
};

TarPass untar_once(const fs::path& tar, const fs::path& out) {
  fs::create_directories(out);
  TarPass pass;
  const auto t0 = Clock::now();
  if (!run_program({"tar", "-xf", tar.string(), "-C", out.string()}, &pass.cpu)) die("tar -x failed");
  pass.seconds = seconds_since(t0);
  sync_folder(out);
  pass.with_sync = seconds_since(t0);
  return pass;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t scale = kDefaultScale;
  int rounds = 5;
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--scale" && i + 1 < argc)
      scale = static_cast<uint32_t>(std::max(1l, std::atol(argv[++i])));
    else if (arg == "--rounds" && i + 1 < argc)
      rounds = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--jobs" && i + 1 < argc)
      jobs = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
    else {
      fmt::print(stderr, "usage: extract_bench [--scale N] [--rounds R] [--jobs J]\n");
      return 2;
    }
  }

  kdr::testing::TempDir dir;
  const auto world = kdr::bench::generate_sample_world(dir.path(), scale, /*loose=*/false, "extract_bench");
  if (!world) return 1;
  kdr::ConvertOptions options;
  options.inputs = {{world->portal_container(), std::string(kdr::VUZ_PORTAL_NAMESPACE)},
                    {world->cell_container(), std::string(kdr::VUZ_CELL_NAMESPACE)}};
  const fs::path archive = dir / "world.kdr";
  if (auto converted = kdr::convert_to_archive(options, archive, {.threads = jobs}); !converted) die(converted.error().display());
  remove_folder(world->root);
  auto reader = kdr::KdrReader::open(archive);
  if (!reader) die(reader.error().display());

  // The first extraction gives the files the tar holds; it is not timed.
  const fs::path tar = dir / "world.tar";
  kdr::ExtractSummary summary;
  extract_once(*reader, dir / "first", jobs, summary);
  if (!run_program({"tar", "-cf", tar.string(), "-C", (dir / "first").string(), "."})) die("tar -c failed");
  remove_folder(dir / "first");
  sync_folder(dir.path());
  fmt::print("sample world, scale {}: {} files, {:.1f} MB extracted; tar of them {:.1f} MB; {} jobs; load {}\n",
             scale, summary.files, mb(summary.bytes), mb(fs::file_size(tar)), jobs, load_average());
  if (summary.bytes < kMinBytes) fmt::print("note: below the 200 MB the target is stated for; raise --scale\n");

  kdr::UnflushedFileSystem unflushed;
  double best_extract = 1e30, best_unflushed = 1e30, best_single = 1e30, best_extract_cpu = 0, best_unflushed_cpu = 0;
  TarPass best_tar{1e30, 1e30, 0};
  for (int round = 0; round < rounds; ++round) {
    const fs::path out = dir / "extracted", untarred = dir / "untarred", single = dir / "single";
    double extract_seconds = 0, unflushed_seconds = 0, single_seconds = 0, extract_cpu = 0, unflushed_cpu = 0;
    TarPass tar_pass;
    auto run_extract = [&] {
      extract_seconds = extract_once(*reader, out, jobs, summary, &extract_cpu);
      remove_folder(out);
    };
    auto run_unflushed = [&] {
      unflushed_seconds = extract_once(*reader, out, jobs, summary, &unflushed_cpu, &unflushed);
      remove_folder(out);
      sync_folder(dir.path());  // its dirty pages are not the next one's to write
    };
    auto run_tar = [&] {
      tar_pass = untar_once(tar, untarred);
      remove_folder(untarred);
    };
    // Each goes first in turn.
    const std::function<void()> order[] = {run_extract, run_unflushed, run_tar};
    for (int i = 0; i < 3; ++i) order[(round + i) % 3]();
    if (jobs != 1) {
      single_seconds = extract_once(*reader, single, 1, summary);
      remove_folder(single);
    }
    sync_folder(dir.path());  // the removals' metadata, before the next round
    fmt::print("round {}: extract {:.2f} s, extract --no-sync {:.2f} s, tar -x {:.2f} s ({:.2f} s with syncfs){}  load {}\n",
               round + 1, extract_seconds, unflushed_seconds, tar_pass.seconds, tar_pass.with_sync,
               jobs != 1 ? fmt::format(", extract --jobs 1 {:.2f} s", single_seconds) : "", load_average());
    if (extract_seconds < best_extract) best_extract_cpu = extract_cpu;
    best_extract = std::min(best_extract, extract_seconds);
    if (unflushed_seconds < best_unflushed) best_unflushed_cpu = unflushed_cpu;
    best_unflushed = std::min(best_unflushed, unflushed_seconds);
    if (tar_pass.seconds < best_tar.seconds) best_tar.cpu = tar_pass.cpu;
    best_tar.seconds = std::min(best_tar.seconds, tar_pass.seconds);
    best_tar.with_sync = std::min(best_tar.with_sync, tar_pass.with_sync);
    if (jobs != 1) best_single = std::min(best_single, single_seconds);
  }

  auto rate = [&](double seconds) { return fmt::format("{:>6.2f} s {:>8.1f} MB/s", seconds, mb(summary.bytes) / seconds); };
  fmt::print("\nbest round, wall clock:\n");
  fmt::print("  {:<34} {}  ({:.2f} s of processor time)\n", fmt::format("kdr extract --jobs {}", jobs),
             rate(best_extract), best_extract_cpu);
  fmt::print("  {:<34} {}  ({:.2f} s of processor time)\n", fmt::format("kdr extract --jobs {} --no-sync", jobs),
             rate(best_unflushed), best_unflushed_cpu);
  if (jobs != 1) fmt::print("  {:<34} {}\n", "kdr extract --jobs 1", rate(best_single));
  fmt::print("  {:<34} {}  ({:.2f} s of processor time)\n", "tar -x", rate(best_tar.seconds), best_tar.cpu);
  fmt::print("  {:<34} {}\n", "tar -x, then syncfs", rate(best_tar.with_sync));
  // What each does per file, counted once outside the timed rounds.
  const fs::path kdr = kdr::bench::own_folder() / "kdr";
  const auto extract_calls = system_calls({kdr.string(), "extract", "-q", archive.string(), (dir / "traced").string()},
                                          dir / "strace-extract.txt");
  fs::create_directories(dir / "traced-tar");
  const auto tar_calls =
      system_calls({"tar", "-xf", tar.string(), "-C", (dir / "traced-tar").string()}, dir / "strace-tar.txt");
  if (extract_calls && tar_calls)
    fmt::print("\nsystem calls per file (strace -c -f, {} files): kdr extract {:.2f}, tar -x {:.2f}\n", summary.files,
               static_cast<double>(*extract_calls) / static_cast<double>(summary.files),
               static_cast<double>(*tar_calls) / static_cast<double>(summary.files));
  else
    fmt::print("\nsystem calls per file: not counted (strace is not installed, or {} is missing)\n", kdr.string());
  const double unflushed_ratio = best_tar.seconds / best_unflushed;
  const double flushed_ratio = best_tar.with_sync / best_extract;
  auto verdict = [](double ratio) { return ratio >= 1.0 ? "PASS" : "MISS"; };
  fmt::print("\ntargets: extract at least as fast as tar -x, like for like\n");
  fmt::print("  kdr extract --no-sync against tar -x, neither waiting for the disk: {:.2f}x tar's speed  {}\n",
             unflushed_ratio, verdict(unflushed_ratio));
  fmt::print("  kdr extract against tar -x then syncfs, both leaving the files on disk: {:.2f}x  {}\n", flushed_ratio,
             verdict(flushed_ratio));
  fmt::print("  (for information, kdr extract, which waits for the disk, against tar -x, which does not: {:.2f}x)\n",
             best_tar.seconds / best_extract);
  return 0;
}
