// The viewer in Chromium on loopback: the time from opening the page to the
// first texture shown, for the sample world and for a 1,000,000-entry
// archive (its texture the last entry), read by the JavaScript reader from
// `kdr viewer`'s files on nginx beside the same through `kdr serve`.
//
// Each page is a deep link to the texture, opened with the browser's cache
// off; the time is the page's own, from navigation start to the picture
// decoded and shown. The median of the rounds is reported, with the fastest
// and slowest. The browser is driven by bench/viewer_bench.py (Selenium).
//
// Usage: viewer_bench [--rounds R]
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/sample_world_fixture.hpp"
#include "kelvadorin/dat/coding.hpp"
#include "kelvadorin/testing/large_archive.hpp"
#include "kelvadorin/testing/nginx_server.hpp"
#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/testing/served_kdr.hpp"
#include "kelvadorin/testing/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kManyEntries = 1'000'000;
constexpr uint32_t kTexture = 0x06F00003;
constexpr uint32_t kTextureType = 0x06;

[[noreturn]] void die(const std::string& why) {
  fmt::print(stderr, "viewer_bench: {}\n", why);
  std::exit(1);
}

std::string run(const std::string& command, const fs::path& scratch) {
  auto r = kdr::testing::run_command(command, scratch);
  if (r.status != 0) die(fmt::format("{} failed: {}", command, r.err));
  return r.out;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      fmt::print(stderr, "usage: viewer_bench [--rounds R]\n");
      return 2;
    }
  }
  kdr::testing::TempDir dir;
  const auto world = kdr::bench::generate_sample_world(dir.path(), 1, /*loose=*/false, "viewer_bench");
  if (!world) return 1;
  const std::string kdr = (kdr::bench::own_folder() / "kdr").string();
  const fs::path site = dir / "site";
  run(fmt::format("'{}' viewer -q '{}'", kdr, site.string()), dir.path());
  const fs::path sample = site / "sample.kdr";
  run(fmt::format("'{}' convert -q --portal '{}' --cell '{}' -o '{}'", kdr, world->portal_container().string(),
                  world->cell_container().string(), sample.string()),
      dir.path());
  const std::string texture = run(fmt::format("'{}' cat '{}' vuz/portal 0x{:08X}", kdr, sample.string(), kTexture),
                                  dir.path());
  const fs::path million = site / "million.kdr";
  kdr::testing::write_archive_with_many_entries(million, "vuz/portal", kManyEntries, kTexture, kTextureType,
                                                kdr::as_bytes(texture));

  std::string why;
  auto nginx = kdr::testing::NginxServer::start(site, dir.path(), why, {.access_log = false, .mime_types = true});
  if (!nginx) die(why);
  auto served = kdr::testing::ServedKdr::start(kdr, {sample.string(), million.string(), "--quiet"}, dir.path(), why);
  if (!served) die(why);

  const std::string entry = fmt::format("entry=vuz/portal:0x{:08X}", kTexture);
  std::string pages;
  for (const auto& [name, file] : {std::pair{"sample world", "sample"}, std::pair{"1,000,000 entries", "million"}}) {
    pages += fmt::format(" '{} (static, nginx)={}'", name,
                         nginx->url(fmt::format("index.html?archive={0}.kdr#archive={0}.kdr&{1}", file, entry)));
    pages += fmt::format(" '{} (kdr serve)={}'", name, served->url(fmt::format("/#archive={}&{}", file, entry)));
  }
  fmt::print("{}: {} bytes; {}: {} bytes; {} rounds each\n", sample.filename().string(), fs::file_size(sample),
             million.filename().string(), fs::file_size(million), rounds);
  // Debian's interpreter first: Selenium comes from Debian.
  const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  auto r = kdr::testing::run_command(
      fmt::format("{} '{}/bench/viewer_bench.py' {} {}", python, KDR_SOURCE_DIR, rounds, pages), dir.path());
  if (r.status == 77) {
    fmt::print("viewer_bench: skipped: {}", r.err);
    return 0;
  }
  if (r.status != 0) die(r.err);
  fmt::print("{}", r.out);
  return 0;
}
