// Integrity checks over the scaled sample world converted with a manifest:
// `verify` (every check, every payload decoded and hashed) against the bare
// work underneath it, ZSTD_decompress plus XXH3-64 over the same entries in
// this process; what checking every whole read against the manifest adds to
// reading the entries (as cat, show and serve do); and `diff` of two such
// archives, which must read no payload.
#include <fcntl.h>
#include <unistd.h>
#include <xxhash.h>
#include <zstd.h>

#include <chrono>
#include <cstdlib>
#include <functional>

#include "bench/sample_world_fixture.hpp"
#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/testing/temp_dir.hpp"
#include "kelvadorin/tools/inspect/archive_check.hpp"
#include "kelvadorin/tools/inspect/archive_diff.hpp"
#include "kelvadorin/tools/inspect/entry_lookup.hpp"
#include "kelvadorin/tools/dat2kdr.hpp"

namespace {

constexpr uint32_t kScale = 60;
constexpr double kVerifyTarget = 0.80;

[[noreturn]] void die(const std::string& message) {
  fmt::print(stderr, "integrity_bench: {}\n", message);
  std::exit(1);
}

// The best of three runs, in seconds.
double best_of_three(const std::function<void()>& run) {
  double best = 1e100;
  for (int i = 0; i < 3; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  kdr::testing::TempDir dir;
  auto world = kdr::bench::generate_sample_world(dir.path(), kScale, /*loose=*/false, "integrity_bench");
  if (!world) return 1;
  const auto archive = dir / "world.kdr", copy = dir / "world-raw.kdr";
  for (bool compress : {true, false}) {
    kdr::ConvertOptions options;
    options.inputs = {{world->portal_container(), std::string(kdr::VUZ_PORTAL_NAMESPACE)},
                      {world->cell_container(), std::string(kdr::VUZ_CELL_NAMESPACE)}};
    options.integrity = true;
    options.compress = compress;
    if (auto r = kdr::convert_to_archive(options, compress ? archive : copy); !r) die(r.error().display());
  }
  auto reader = kdr::KdrReader::open(archive);
  if (!reader) die(reader.error().display());

  std::vector<kdr::KdrEntry> entries;
  uint64_t resource_bytes = 0;
  for (auto it = reader->entries();;) {
    auto next = it.next();
    if (!next) die(next.error().display());
    if (!*next) break;
    entries.push_back(**next);
    resource_bytes += (*next)->size;
  }

  // The bare work: read each payload, decode it when compressed, hash it.
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("cannot open the archive");
  uint64_t checksum = 0;
  const double bare = best_of_three([&] {
    kdr::Bytes payload, decoded;
    for (const auto& e : entries) {
      payload.resize(e.comp_size);
      if (::pread(fd, payload.data(), payload.size(), static_cast<off_t>(e.offset)) != static_cast<ssize_t>(e.comp_size))
        die("short read");
      if (e.is_zstd()) {
        decoded.resize(e.size);
        size_t n = ZSTD_decompress(decoded.data(), decoded.size(), payload.data(), payload.size());
        if (ZSTD_isError(n)) die("bad frame");
        checksum ^= XXH3_64bits(decoded.data(), n);
      } else {
        checksum ^= XXH3_64bits(payload.data(), payload.size());
      }
    }
  });
  ::close(fd);

  kdr::VerifyReport report;
  const double verify = best_of_three([&] { report = kdr::verify_archive(*reader); });
  if (!report.ok()) die("verify found failures in a good archive");

  const double mb = static_cast<double>(resource_bytes) / 1e6;
  const double ratio = (mb / verify) / (mb / bare);
  fmt::print("archive: {} entries, {:.1f} MB of resources (checksum {:016x})\n", entries.size(), mb, checksum);
  fmt::print("bare ZSTD_decompress + XXH3: {:8.1f} MB/s\n", mb / bare);
  fmt::print("verify with manifest:        {:8.1f} MB/s\n", mb / verify);
  fmt::print("verify / bare: {:.0f}% (target {:.0f}%) {}\n", 100 * ratio, 100 * kVerifyTarget,
             ratio >= kVerifyTarget ? "PASS" : "MISS");

  // Whole reads of every entry, as cat, show and serve make them, with and
  // without the check against the manifest (which is read once, before).
  for (const auto* path : {&archive, &copy}) {
    auto whole = kdr::KdrReader::open(*path);
    if (!whole) die(whole.error().display());
    if (auto manifest = whole->integrity_manifest(); !manifest || !*manifest) die("no integrity manifest");
    std::vector<kdr::KdrEntry> own;
    for (auto it = whole->entries();;) {
      auto next = it.next();
      if (!next) die(next.error().display());
      if (!*next) break;
      own.push_back(**next);
    }
    const double unchecked = best_of_three([&] {
      for (const auto& e : own)
        if (auto bytes = whole->read_entry_data(e); !bytes) die(bytes.error().display());
    });
    const double checked = best_of_three([&] {
      for (const auto& e : own)
        if (auto bytes = kdr::read_entry(*whole, e, "world.kdr"); !bytes) die(bytes.error().display());
    });
    fmt::print("whole reads, {}: unchecked {:8.1f} MB/s, checked {:8.1f} MB/s: the check adds {:.1f}%\n",
               path == &archive ? "compressed" : "stored raw", mb / unchecked, mb / checked,
               100 * (checked - unchecked) / unchecked);
  }

  auto raw = kdr::KdrReader::open(copy);
  if (!raw) die(raw.error().display());
  auto diff = kdr::diff_archives(*reader, *raw, {}, {});
  if (!diff) die(diff.error().display());
  fmt::print("diff of two archives with manifests: identical {}, payloads hashed {} {}\n", diff->identical(),
             diff->payloads_hashed, diff->identical() && diff->payloads_hashed == 0 ? "PASS" : "MISS");
  return 0;
}
