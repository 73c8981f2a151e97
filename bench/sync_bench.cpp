// Updating an archive to the next release over HTTP, for each release of
// bench/release_set.hpp (records edited in place, grown, a setup added, the
// world at a larger scale), the new one served by nginx on loopback.
//
// For each release: bytes received, requests and wall time of kdr sync (from
// the old release), of zsync with a control file from zsyncmake (seeded with
// the old release, the control file's download counted), and of curl
// downloading the whole file. Bytes are counted from nginx's access log.
// Targets: kdr sync within 1.05 times the changed entries' stored bytes plus
// index, metadata and manifest, and fewer bytes than zsync. A missed target
// is reported, never fatal; a peer that is not installed is skipped.
//
// Usage: sync_bench [--scale N]
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "bench/release_set.hpp"
#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/dat/file_type/integrity_manifest.hpp"
#include "kelvadorin/testing/nginx_server.hpp"
#include "kelvadorin/testing/release_pair.hpp"
#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/testing/temp_dir.hpp"
#include "kelvadorin/tools/dat2kdr.hpp"
#include "kelvadorin/tools/sync/sync_archive.hpp"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& why) {
  fmt::print(stderr, "sync_bench: {}\n", why);
  std::exit(1);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool installed(const std::string& program, const fs::path& scratch) {
  return kdr::testing::run_command("command -v " + program, scratch).status == 0;
}

// The stored bytes NEW's changed entries take, with its metadata, index and manifest.
uint64_t needed_bytes(const kdr::testing::ReleasePair& pair) {
  auto reader = kdr::KdrReader::open(pair.new_archive);
  if (!reader) die(reader.error().display());
  std::set<kdr::testing::ReleaseKey> changed(pair.changed.begin(), pair.changed.end());
  changed.insert({std::string(kdr::CORE_NAMESPACE), kdr::IntegrityManifest::FILE_ID});
  uint64_t needed = reader->file_length() - (reader->header().index_offset - reader->header().metadata_size);
  for (auto it = reader->entries();;) {
    auto next = it.next();
    if (!next) die(next.error().display());
    if (!*next) break;
    if (changed.contains({std::string((*next)->namespace_label()), (*next)->file_id})) needed += (*next)->comp_size;
  }
  return needed;
}

struct Traffic {
  uint64_t bytes = 0;
  size_t requests = 0;
  double seconds = 0;
};

// What a run cost as nginx saw it.
template <class Run>
Traffic measured(kdr::testing::NginxServer& nginx, Run&& run) {
  nginx.take_requests();
  const uint64_t before = nginx.body_bytes_sent();
  const auto t0 = std::chrono::steady_clock::now();
  run();
  Traffic t;
  t.seconds = seconds_since(t0);
  t.requests = nginx.take_requests().size();
  t.bytes = nginx.body_bytes_sent() - before;
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t scale = 2;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--scale" && i + 1 < argc) {
      scale = static_cast<uint32_t>(std::max(1l, std::atol(argv[++i])));
    } else {
      fmt::print(stderr, "usage: sync_bench [--scale N]\n");
      return 2;
    }
  }
  kdr::testing::TempDir dir;
  const auto releases = kdr::bench::make_bench_releases(dir.path(), scale, "sync_bench");
  if (releases.empty()) return 1;
  fs::create_directories(dir / "www");
  std::string why;
  auto nginx = kdr::testing::NginxServer::start(dir / "www", dir.path(), why);
  if (!nginx) die(why);
  const bool zsync = installed("zsync", dir.path()) && installed("zsyncmake", dir.path());
  const bool curl = installed("curl", dir.path());

  for (size_t k = 0; k < releases.size(); ++k) {
    const std::string name = fmt::format("release{}", k);
    const kdr::testing::ReleasePair* pair = &releases[k].pair;
    fs::create_directories(dir / name);
    const fs::path served = dir / "www" / (name + ".kdr");
    fs::copy_file(pair->new_archive, served, fs::copy_options::overwrite_existing);
    const uint64_t size = fs::file_size(served);
    const uint64_t needed = needed_bytes(*pair);
    fmt::print("release \"{}\": {} bytes, {} entries changed, {} bytes needed "
               "(their stored bytes, metadata, index and manifest)\n",
               releases[k].name, size, pair->changed.size(), needed);

    const fs::path target = dir / name / "target.kdr";
    fs::copy_file(pair->old_archive, target, fs::copy_options::overwrite_existing);
    kdr::SyncResult result;
    const Traffic ours = measured(*nginx, [&] {
      auto r = kdr::sync_archive({.source = nginx->url(name + ".kdr"), .target = target});
      if (!r) die(r.error().display());
      result = *r;
    });
    if (kdr::testing::read_file(target) != kdr::testing::read_file(pair->new_archive))
      die("kdr sync's result differs from the new release");
    fmt::print("  kdr sync   {:>10} bytes {:>4} requests {:>7.3f} s  ({:.3f}x the bytes needed; {} entries "
               "downloaded, {} reused)\n",
               ours.bytes, ours.requests, ours.seconds, double(ours.bytes) / double(needed), result.downloaded,
               result.reused_from_target);
    if (double(ours.bytes) > 1.05 * double(needed))
      fmt::print("  target missed: more than 1.05x the bytes needed\n");

    if (zsync) {
      const std::string control = (dir / "www" / (name + ".kdr.zsync")).string();
      auto made = kdr::testing::run_command(
          fmt::format("zsyncmake -o '{}' -u '{}' '{}'", control, name + ".kdr", served.string()), dir / name);
      if (made.status != 0) die("zsyncmake failed: " + made.err);
      const fs::path out = dir / name / "zsync-out.kdr";
      fs::remove(out);
      const Traffic theirs = measured(*nginx, [&] {
        auto r = kdr::testing::run_command(fmt::format("zsync -q -i '{}' -o '{}' '{}'", pair->old_archive.string(),
                                                       out.string(), nginx->url(name + ".kdr.zsync")),
                                           dir / name);
        if (r.status != 0) die("zsync failed: " + r.err);
      });
      fmt::print("  zsync      {:>10} bytes {:>4} requests {:>7.3f} s  (control file included)\n", theirs.bytes,
                 theirs.requests, theirs.seconds);
      if (ours.bytes >= theirs.bytes) fmt::print("  target missed: kdr sync received no fewer bytes than zsync\n");
    } else {
      fmt::print("  zsync      not installed (scripts/install-deps.sh installs it)\n");
    }
    if (curl) {
      const Traffic whole = measured(*nginx, [&] {
        auto r = kdr::testing::run_command(
            fmt::format("curl -s -o '{}' '{}'", (dir / name / "curl-out.kdr").string(), nginx->url(name + ".kdr")),
            dir / name);
        if (r.status != 0) die("curl failed: " + r.err);
      });
      fmt::print("  curl       {:>10} bytes {:>4} requests {:>7.3f} s  (the whole file)\n", whole.bytes,
                 whole.requests, whole.seconds);
    }
  }
  return 0;
}
