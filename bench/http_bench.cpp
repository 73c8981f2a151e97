// Reading an archive where it is served: the scaled sample world converted
// to an archive and served by nginx on loopback.
//
// 1. Lookups per second of one process reading random entries (the same
//    sequence for both) through a reader over the URL, beside a reader over
//    the local file, with the requests each lookup cost; then the same with
//    the archive opened afresh for every lookup, as a new process would.
// 2. kdr extract of the URL, beside curl downloading the file followed by a
//    local kdr extract. Target: at most 1.5 times the download and extract.
//
// The best of the rounds is reported. A missed target is reported, never fatal.
//
// Usage: http_bench [--scale N] [--lookups N] [--rounds R]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/sample_world_fixture.hpp"
#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/testing/nginx_server.hpp"
#include "kelvadorin/testing/temp_dir.hpp"
#include "kelvadorin/tools/dat2kdr.hpp"
#include "kelvadorin/tools/input/archive_open.hpp"
#include "kelvadorin/tools/net/http_source.hpp"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& why) {
  fmt::print(stderr, "http_bench: {}\n", why);
  std::exit(1);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double run_timed(const std::string& command, const fs::path& scratch) {
  const auto t0 = std::chrono::steady_clock::now();
  auto r = kdr::testing::run_command(command, scratch);
  if (r.status != 0) die(fmt::format("{} failed: {}", command, r.err));
  return seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t scale = 4;
  size_t lookups = 2000;
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--scale" && i + 1 < argc)
      scale = static_cast<uint32_t>(std::max(1l, std::atol(argv[++i])));
    else if (arg == "--lookups" && i + 1 < argc)
      lookups = static_cast<size_t>(std::max(1l, std::atol(argv[++i])));
    else if (arg == "--rounds" && i + 1 < argc)
      rounds = std::max(1, std::atoi(argv[++i]));
    else {
      fmt::print(stderr, "usage: http_bench [--scale N] [--lookups N] [--rounds R]\n");
      return 2;
    }
  }

  kdr::testing::TempDir dir;
  const auto world = kdr::bench::generate_sample_world(dir.path(), scale, /*loose=*/false, "http_bench");
  if (!world) return 1;
  fs::create_directories(dir / "www");
  const fs::path archive = dir / "www" / "world.kdr";
  kdr::ConvertOptions options;
  options.inputs = {{world->portal_container(), std::string(kdr::VUZ_PORTAL_NAMESPACE)},
                    {world->cell_container(), std::string(kdr::VUZ_CELL_NAMESPACE)}};
  if (auto converted = kdr::convert_to_archive(options, archive); !converted) die(converted.error().display());
  std::string why;
  auto nginx = kdr::testing::NginxServer::start(dir / "www", dir.path(), why);
  if (!nginx) die(why);
  const std::string url = nginx->url("world.kdr");
  fmt::print("archive: {} bytes, served at {}\n", fs::file_size(archive), url);

  // 1. Random lookups.
  auto local = kdr::KdrReader::open(archive);
  if (!local) die(local.error().display());
  std::vector<kdr::KdrEntry> entries;
  for (auto it = local->entries();;) {
    auto next = it.next();
    if (!next) die(next.error().display());
    if (!*next) break;
    entries.push_back(**next);
  }
  std::mt19937_64 random(42);
  std::vector<size_t> picks(lookups);
  for (auto& p : picks) p = std::uniform_int_distribution<size_t>(0, entries.size() - 1)(random);
  auto measure = [&](const kdr::KdrReader& reader) {
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t p : picks) {
      const kdr::KdrEntry& e = entries[p];
      auto bytes = reader.get_file_in_namespace(e.namespace_label(), e.file_id);
      if (!bytes) die(bytes.error().display());
    }
    return lookups / seconds_since(t0);
  };
  double best_local = 0, best_http = 0;
  uint64_t requests = 0;
  for (int round = 0; round < rounds; ++round) {
    best_local = std::max(best_local, measure(*local));
    // A fresh reader each round: its caches start empty, as in a new process.
    auto remote = kdr::open_archive_served(url);
    if (!remote) die(remote.error().display());
    best_http = std::max(best_http, measure(remote->reader));
    requests = remote->served->traffic().requests;
  }
  fmt::print("random lookups, one process: local file {:.0f}/s, over HTTP {:.0f}/s ({:.1f}x slower), "
             "{:.2f} requests per lookup (pages once fetched stay cached, up to 32 MiB)\n",
             best_local, best_http, best_local / best_http, static_cast<double>(requests) / lookups);
  // Cold: every lookup from a freshly opened archive, as a new process would
  // make it (open, index, payload).
  const size_t cold = std::min<size_t>(lookups, 200);
  uint64_t cold_http_requests = 0;
  auto cold_rate = [&](const std::string& where) {
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < cold; ++i) {
      auto opened = kdr::open_archive_served(where);
      if (!opened) die(opened.error().display());
      const kdr::KdrEntry& e = entries[picks[i]];
      if (auto bytes = opened->reader.get_file_in_namespace(e.namespace_label(), e.file_id); !bytes)
        die(bytes.error().display());
      if (opened->served) cold_http_requests += opened->served->traffic().requests;
    }
    return cold / seconds_since(t0);
  };
  const double cold_http = cold_rate(url);
  const double cold_requests = static_cast<double>(cold_http_requests) / cold;
  const double cold_local = cold_rate(archive.string());
  fmt::print("open and one lookup, fresh each time: local file {:.0f}/s, over HTTP {:.0f}/s, {:.2f} requests each\n",
             cold_local, cold_http, cold_requests);

  // 2. Extract over HTTP against download plus local extract.
  const std::string kdr = (kdr::bench::own_folder() / "kdr").string();
  double best_remote = 1e9, best_download = 1e9;
  for (int round = 0; round < rounds; ++round) {
    fs::remove_all(dir / "x-remote");
    fs::remove_all(dir / "x-local");
    fs::remove(dir / "download.kdr");
    best_remote = std::min(best_remote, run_timed(fmt::format("'{}' extract {} '{}'", kdr, url,
                                                              (dir / "x-remote").string()), dir.path()));
    best_download = std::min(
        best_download, run_timed(fmt::format("curl -sf -o '{0}' {1} && '{2}' extract '{0}' '{3}'",
                                             (dir / "download.kdr").string(), url, kdr, (dir / "x-local").string()),
                                 dir.path()));
  }
  const double ratio = best_remote / best_download;
  fmt::print("extract: over HTTP {:.3f} s, curl download + local extract {:.3f} s: {:.2f}x (target at most 1.5x): {}\n",
             best_remote, best_download, ratio, ratio <= 1.5 ? "met" : "MISSED");
  return 0;
}
