#include "kelvadorin/tools/sync/sync_archive.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/testing/archive_builder.hpp"
#include "kelvadorin/testing/kdr_command.hpp"
#include "kelvadorin/testing/nginx_server.hpp"
#include "kelvadorin/testing/release_pair.hpp"
#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/testing/scale_archive.hpp"
#include "kelvadorin/testing/temp_dir.hpp"
#include "kelvadorin/tools/patch/make_patch.hpp"
#include "kelvadorin/tools/sync/open_sync_source.hpp"
#include "kelvadorin/tools/sync/sync_lock.hpp"
#include "kelvadorin/tools/sync/sync_partial.hpp"

namespace kdr {
namespace {

using testing::read_file;
using testing::write_file;

std::string as_text(const Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

Bytes text_bytes(std::string_view s) {
  Bytes b(s.size());
  std::memcpy(b.data(), s.data(), s.size());
  return b;
}

// A record of `size` bytes, compressible, different for each seed.
Bytes record(uint32_t seed, size_t size) {
  std::string s;
  while (s.size() < size) s += fmt::format("record {} line {} ", seed, s.size());
  s.resize(size);
  return text_bytes(s);
}

std::vector<testing::Resource> resources(uint32_t count, uint32_t changed_every = 0) {
  std::vector<testing::Resource> out;
  for (uint32_t i = 0; i < count; ++i)
    out.push_back({"vuz/portal", 0x06000000 + i, 6,
                   record(changed_every && i % changed_every == 0 ? 1000 + i : i, 2000 + 37 * i)});
  return out;
}

std::vector<KdrEntry> entries_of(const std::filesystem::path& archive) {
  auto reader = KdrReader::open(archive);
  EXPECT_TRUE(reader);
  std::vector<KdrEntry> out;
  auto it = reader->entries();
  while (auto next = it.next()) {
    if (!*next) break;
    out.push_back(**next);
  }
  return out;
}

std::string message(const ToolResult<SyncResult>& r) { return r ? std::string() : r.error().display(); }

// Small archives built in memory: an old release, and a new one where every
// fifth record changed.
class SyncSmallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "old.kdr", as_text(testing::build_archive_with_manifest(resources(40))));
    write_file(dir_ / "new.kdr", as_text(testing::build_archive_with_manifest(resources(40, 5))));
  }
  testing::TempDir dir_;
};

TEST_F(SyncSmallTest, LocalSourceFromTargetSeedOrNothing) {
  struct Case {
    const char* name;
    bool target_is_old;
    bool seed_old;
    uint64_t from_target, from_seeds, downloaded;
  };
  // 40 records, 8 changed, and the manifest, which changed with them.
  const std::vector<Case> cases = {
      {"old target", true, false, 32, 0, 9},
      {"no target", false, false, 0, 0, 41},
      {"no target, old as seed", false, true, 0, 32, 9},
      {"old target, itself as seed", true, true, 32, 0, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto target = dir_ / "target.kdr";
    std::filesystem::remove(target);
    if (c.target_is_old) std::filesystem::copy_file(dir_ / "old.kdr", target);
    SyncRequest request{.source = (dir_ / "new.kdr").string(), .target = target};
    if (c.seed_old) request.seeds.push_back(c.target_is_old ? target : dir_ / "old.kdr");
    auto r = sync_archive(request);
    ASSERT_TRUE(r) << message(r);
    EXPECT_EQ(read_file(target), read_file(dir_ / "new.kdr"));
    EXPECT_EQ(r->entries, 41u);
    EXPECT_EQ(r->reused_from_target, c.from_target);
    EXPECT_EQ(r->from_seeds, c.from_seeds);
    EXPECT_EQ(r->downloaded, c.downloaded);
    EXPECT_EQ(r->requests, 0u);
    EXPECT_FALSE(std::filesystem::exists(SyncPartial::path_for(target)));
  }
}

TEST_F(SyncSmallTest, DamagedLocalPayloadIsFetchedNotCopied) {
  const auto target = dir_ / "target.kdr";
  std::string old = read_file(dir_ / "old.kdr");
  // Record 1 is the same in both releases (index 0 is the manifest, in the core namespace).
  const auto e = entries_of(dir_ / "old.kdr")[2];
  ASSERT_EQ(e.file_id, 0x06000001u);
  old[e.offset + e.comp_size / 2] ^= 0x20;
  write_file(target, old);
  auto r = sync_archive({.source = (dir_ / "new.kdr").string(), .target = target});
  ASSERT_TRUE(r) << message(r);
  EXPECT_EQ(read_file(target), read_file(dir_ / "new.kdr"));
  EXPECT_EQ(r->reused_from_target, 31u);
  EXPECT_EQ(r->downloaded, 10u);
}

TEST_F(SyncSmallTest, RecordMovedToAnotherKeyIsReused) {
  auto moved = resources(40);
  for (auto& res : moved) res.file_id += 0x100;
  write_file(dir_ / "moved.kdr", as_text(testing::build_archive_with_manifest(moved)));
  const auto target = dir_ / "target.kdr";
  std::filesystem::copy_file(dir_ / "old.kdr", target);
  auto r = sync_archive({.source = (dir_ / "moved.kdr").string(), .target = target});
  ASSERT_TRUE(r) << message(r);
  EXPECT_EQ(read_file(target), read_file(dir_ / "moved.kdr"));
  EXPECT_EQ(r->reused_from_target, 40u);
}

TEST_F(SyncSmallTest, SourceWithoutManifestIsFetchedWhole) {
  write_file(dir_ / "bare.kdr", as_text(testing::build_archive(resources(40, 5))));
  const auto target = dir_ / "target.kdr";
  std::filesystem::copy_file(dir_ / "old.kdr", target);
  auto r = sync_archive({.source = (dir_ / "bare.kdr").string(), .target = target});
  ASSERT_TRUE(r) << message(r);
  EXPECT_FALSE(r->source_has_manifest);
  EXPECT_EQ(r->reused_from_target, 0u);
  EXPECT_EQ(r->downloaded, 40u);
  EXPECT_EQ(read_file(target), read_file(dir_ / "bare.kdr"));
}

TEST_F(SyncSmallTest, DryRunChangesNothing) {
  const auto target = dir_ / "target.kdr";
  std::filesystem::copy_file(dir_ / "old.kdr", target);
  auto r = sync_archive({.source = (dir_ / "new.kdr").string(), .target = target, .dry_run = true});
  ASSERT_TRUE(r) << message(r);
  EXPECT_EQ(r->downloaded, 9u);
  EXPECT_EQ(r->fetched.size(), 9u);  // 8 records apart, and the manifest
  EXPECT_EQ(read_file(target), read_file(dir_ / "old.kdr"));
}

TEST_F(SyncSmallTest, RefusalsNamePathsAndLeaveTargets) {
  write_file(dir_ / "notes.txt", "not an archive at all, just text");
  std::filesystem::create_hard_link(dir_ / "new.kdr", dir_ / "new-link.kdr");
  struct Case {
    const char* name;
    std::string source;
    std::filesystem::path target;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"target is text", (dir_ / "new.kdr").string(), dir_ / "notes.txt",
       (dir_ / "notes.txt").string() + " exists and is not a KDR archive"},
      {"target is the source", (dir_ / "new.kdr").string(), dir_ / "new.kdr", "is the same file as"},
      {"target is a hard link of the source", (dir_ / "new.kdr").string(), dir_ / "new-link.kdr",
       "is the same file as"},
      {"target is a folder", (dir_ / "new.kdr").string(), dir_.path(), dir_.path().string()},
      {"missing source", (dir_ / "gone.kdr").string(), dir_ / "t.kdr", "gone.kdr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = std::filesystem::is_regular_file(c.target) ? read_file(c.target) : "";
    auto r = sync_archive({.source = c.source, .target = c.target});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find(c.expected), std::string::npos) << r.error().display();
    if (std::filesystem::is_regular_file(c.target)) {
      EXPECT_EQ(read_file(c.target), before);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "t.kdr"));
}

// A source whose index says what its manifest does not vouch for is
// damaged: refused, naming the entry, before the target is touched.
TEST_F(SyncSmallTest, SourceWhoseIndexAndManifestDisagreeIsRefused) {
  struct Case {
    const char* name;
    std::function<void(std::vector<IntegrityRecord>&)> tamper;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"size", [](auto& r) { r[3].size += 1; }, "vuz/portal:0x06000003 is 2111 bytes of type 0x00000006 in the index "
                                                "but 2112 bytes of type 0x00000006 in the integrity manifest"},
      {"type id", [](auto& r) { r[3].type_id = 7; }, "in the index but 2111 bytes of type 0x00000007 in the"},
      {"omitted", [](auto& r) { r.erase(r.begin() + 3); },
       "vuz/portal:0x06000003 is in the index but not in the integrity manifest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir_ / "bad.kdr", as_text(testing::build_archive_with_manifest(resources(40, 5), true, c.tamper)));
    const auto target = dir_ / "target.kdr";
    std::filesystem::copy_file(dir_ / "old.kdr", target, std::filesystem::copy_options::overwrite_existing);
    for (const bool dry : {true, false}) {
      auto r = sync_archive({.source = (dir_ / "bad.kdr").string(), .target = target, .dry_run = dry});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), ErrorCode::Corruption);
      EXPECT_NE(r.error().display().find(c.expected), std::string::npos) << r.error().display();
    }
    EXPECT_EQ(read_file(target), read_file(dir_ / "old.kdr"));
  }
}

// What a killed run left beside the target goes on the next run, also when
// that run finds the target current and writes nothing.
TEST_F(SyncSmallTest, LeftoversOfAKilledRunAreRemovedWhenTheTargetIsCurrent) {
  const auto target = dir_ / "target.kdr";
  std::filesystem::copy_file(dir_ / "new.kdr", target);
  write_file(dir_ / ".target.kdr.tmp-Ab12Cd", read_file(dir_ / "old.kdr"));
  auto r = sync_archive({.source = (dir_ / "new.kdr").string(), .target = target});
  ASSERT_TRUE(r) << message(r);
  EXPECT_TRUE(r->unchanged);
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".target.kdr.tmp-Ab12Cd"));
}

// A copy of the new release cut short (an interrupted cp or download) is a
// seed like any archive: the payloads it holds where the new index puts them
// are reused, as the target or as a seed.
TEST_F(SyncSmallTest, ACopyCutShortIsUsedWhereItHoldsThePayloads) {
  const std::string whole = read_file(dir_ / "new.kdr");
  write_file(dir_ / "cut.kdr", whole.substr(0, whole.size() * 6 / 10));
  struct Case {
    const char* name;
    bool as_target;
  } cases[] = {{"as the target", true}, {"as a seed", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto target = dir_ / "target.kdr";
    std::filesystem::remove(target);
    SyncRequest request{.source = (dir_ / "new.kdr").string(), .target = target};
    if (c.as_target)
      std::filesystem::copy_file(dir_ / "cut.kdr", target);
    else
      request.seeds.push_back(dir_ / "cut.kdr");
    auto r = sync_archive(request);
    ASSERT_TRUE(r) << message(r);
    EXPECT_TRUE(read_file(target) == whole);
    const uint64_t reused = c.as_target ? r->reused_from_target : r->from_seeds;
    EXPECT_GT(reused, 15u);
    EXPECT_LT(reused, 40u);
    EXPECT_EQ(reused + r->downloaded, r->entries);
  }
}

// A second run onto a target another run is updating is refused, and the
// lock goes with the run: the next one proceeds and leaves no file behind.
TEST_F(SyncSmallTest, OneRunAtATimePerTarget) {
  const auto target = dir_ / "target.kdr";
  std::filesystem::copy_file(dir_ / "old.kdr", target);
  {
    auto held = SyncLock::acquire(target);
    ASSERT_TRUE(held) << held.error().display();
    auto r = sync_archive({.source = (dir_ / "new.kdr").string(), .target = target});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "another kdr sync is updating " + target.string() + "; wait for it to finish");
    EXPECT_EQ(read_file(target), read_file(dir_ / "old.kdr"));
    // A dry run changes nothing and needs no lock.
    EXPECT_TRUE(sync_archive({.source = (dir_ / "new.kdr").string(), .target = target, .dry_run = true}));
  }
  auto r = sync_archive({.source = (dir_ / "new.kdr").string(), .target = target});
  ASSERT_TRUE(r) << message(r);
  EXPECT_EQ(read_file(target), read_file(dir_ / "new.kdr"));
  EXPECT_FALSE(std::filesystem::exists(SyncPartial::path_for(target)));
}

// Two releases of the sample world made as users make them, served by nginx.
class SyncReleaseTest : public testing::SampleWorldSuite {
 protected:
  static void SetUpTestSuite() {
    SampleWorldSuite::SetUpTestSuite();
    std::filesystem::create_directories(*dir_ / "www");
    // The releases of a world with its integrity manifest, as they are published.
    auto r = kdr("convert -q --portal " + path("world/client_portal.dat") + " --cell " +
                 path("world/client_cell_1.dat") + " --integrity -o " + path("world-i.kdr"));
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& [name, fraction] : {std::pair{"r1", 0.01}, std::pair{"r10", 0.10}}) {
      auto made = testing::make_release_pair(*dir_ / "world-i.kdr", *dir_ / name, {.changed_fraction = fraction});
      ASSERT_TRUE(made) << made.error().display();
      std::filesystem::copy_file(made->new_archive, *dir_ / "www" / (std::string(name) + ".kdr"));
      (fraction < 0.05 ? pairs_[0] : pairs_[1]) = *made;
    }
  }
  void SetUp() override {
    std::string why;
    nginx_ = testing::NginxServer::start(*dir_ / "www", work_.path(), why);
    ASSERT_TRUE(nginx_) << why;
  }
  std::filesystem::path old_copy(std::string_view name = "target.kdr") {
    const auto target = work_ / name;
    std::filesystem::copy_file(pairs_[0].old_archive, target, std::filesystem::copy_options::overwrite_existing);
    return target;
  }
  static RunOptions quick() {
    RunOptions run;
    run.http.timeout_seconds = 5;
    return run;
  }

  static inline testing::ReleasePair pairs_[2];
  testing::TempDir work_;
  std::unique_ptr<testing::NginxServer> nginx_;
};

TEST_F(SyncReleaseTest, UrlSyncStaysWithinTheTrafficBudget) {
  const auto target = old_copy();
  auto r = sync_archive({.source = nginx_->url("r1.kdr"), .target = target}, quick());
  ASSERT_TRUE(r) << message(r);
  ASSERT_EQ(read_file(target), read_file(pairs_[0].new_archive));
  EXPECT_EQ(r->reused_from_target + r->downloaded, r->entries);

  // What had to come: the changed entries' stored bytes, the manifest, the
  // metadata and index.
  auto reader = KdrReader::open(pairs_[0].new_archive);
  ASSERT_TRUE(reader);
  uint64_t needed = reader->file_length() - (reader->header().index_offset - reader->header().metadata_size);
  std::set<testing::ReleaseKey> changed(pairs_[0].changed.begin(), pairs_[0].changed.end());
  changed.insert({"kelvadorin/core", IntegrityManifest::FILE_ID});
  uint64_t runs = 0, last_end = 0;
  auto entries = entries_of(pairs_[0].new_archive);
  std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.offset < b.offset; });
  for (const KdrEntry& e : entries)
    if (changed.contains({std::string(e.namespace_label()), e.file_id})) {
      needed += e.comp_size;
      if (e.offset != last_end) ++runs;
      last_end = e.offset + e.comp_size;
    }
  const auto log = nginx_->take_requests();
  const uint64_t sent = nginx_->body_bytes_sent();
  EXPECT_LE(double(sent), 1.05 * double(needed)) << "runs " << runs;
  EXPECT_LE(log.size(), 3 + (runs + 23) / 24) << ::testing::PrintToString(log);
  EXPECT_EQ(r->requests, log.size());
  EXPECT_EQ(r->downloaded, pairs_[0].changed.size());
}

TEST_F(SyncReleaseTest, UrlSyncWithoutTargetAndFromAServerWithoutMultipart) {
  std::string why;
  auto single = testing::NginxServer::start(*dir_ / "www", work_ / "single", why, {.max_ranges = 1});
  ASSERT_TRUE(single) << why;
  for (auto* server : {nginx_.get(), single.get()}) {
    for (bool with_target : {false, true}) {
      SCOPED_TRACE(fmt::format("{} {}", server == single.get() ? "max_ranges 1" : "multipart", with_target));
      const auto target = work_ / "t.kdr";
      std::filesystem::remove(target);
      if (with_target) std::filesystem::copy_file(pairs_[1].old_archive, target);
      server->take_requests();
      auto r = sync_archive({.source = server->url("r10.kdr"), .target = target}, quick());
      ASSERT_TRUE(r) << message(r);
      EXPECT_EQ(read_file(target), read_file(pairs_[1].new_archive));
      if (server == single.get() && with_target) {
        // One multi-range try, answered with the whole file and dropped, then one range a request.
        size_t whole = 0;
        for (const std::string& line : server->take_requests()) {
          if (line.find(" 200 ") != std::string::npos) ++whole;
          if (line.find(" 206 ") != std::string::npos) {
            EXPECT_EQ(line.find(','), std::string::npos) << line;
          }
        }
        EXPECT_EQ(whole, 1u);
      }
    }
  }
}

TEST_F(SyncReleaseTest, SourceReplacedMidRunLeavesTarget) {
  const auto target = old_copy();
  const std::string before = read_file(target);
  RunOptions run = quick();
  bool replaced = false;
  run.progress = [&](uint64_t, uint64_t) {
    if (std::exchange(replaced, true)) return;
    // A new upload: other bytes, a later date.
    const auto served = *dir_ / "www" / "r1.kdr";
    write_file(*dir_ / "www" / "r1.tmp", read_file(pairs_[1].new_archive));
    std::filesystem::last_write_time(*dir_ / "www" / "r1.tmp",
                                     std::filesystem::last_write_time(served) + std::chrono::hours(1));
    std::filesystem::rename(*dir_ / "www" / "r1.tmp", served);
  };
  auto r = sync_archive({.source = nginx_->url("r1.kdr"), .target = target}, run);
  // Put the release back for the other tests.
  std::filesystem::copy_file(pairs_[0].new_archive, *dir_ / "www" / "r1.kdr",
                             std::filesystem::copy_options::overwrite_existing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), nginx_->url("r1.kdr") + " changed on the server while it was being read");
  EXPECT_EQ(read_file(target), before);
}

TEST_F(SyncReleaseTest, ServerStoppedMidRunThenReRunFetchesOnlyWhatWasMissing) {
  const auto target = work_ / "t.kdr";  // none yet: everything is fetched
  const std::string url = nginx_->url("r10.kdr");
  auto plan = sync_archive({.source = url, .target = target, .dry_run = true}, quick());
  ASSERT_TRUE(plan) << message(plan);
  // A slow server, stopped half way through.
  std::string why;
  auto slow = testing::NginxServer::start(*dir_ / "www", work_ / "slow", why, {.limit_rate = 512 * 1024});
  ASSERT_TRUE(slow) << why;
  RunOptions run = quick();
  run.progress = [&](uint64_t done, uint64_t total) {
    if (done > total / 2 && slow) slow.reset();
  };
  auto broken = sync_archive({.source = slow->url("r10.kdr"), .target = target}, run);
  ASSERT_FALSE(broken);
  EXPECT_FALSE(std::filesystem::exists(target));
  ASSERT_TRUE(std::filesystem::exists(SyncPartial::path_for(target)));

  // The same file served again (the same validator), on another port.
  auto again = testing::NginxServer::start(*dir_ / "www", work_ / "again", why);
  ASSERT_TRUE(again) << why;
  const std::string url2 = again->url("r10.kdr");
  RunOptions counted = quick();
  std::pair<uint64_t, uint64_t> last{0, 0};
  counted.progress = [&](uint64_t done, uint64_t total) { last = {done, total}; };
  auto r = sync_archive({.source = url2, .target = target}, counted);
  ASSERT_TRUE(r) << message(r);
  EXPECT_EQ(read_file(target), read_file(pairs_[1].new_archive));
  EXPECT_GT(r->resumed_bytes, plan->fetch_bytes / 3);
  EXPECT_EQ(r->resumed_bytes + r->fetch_bytes, plan->fetch_bytes);
  // Progress counts this run's work only, so its rate is not inflated by what was kept.
  EXPECT_EQ(last.second, std::filesystem::file_size(target) - r->resumed_bytes);
  EXPECT_EQ(last.first, last.second);
  again->take_requests();
  EXPECT_LT(again->body_bytes_sent(), plan->fetch_bytes - r->resumed_bytes / 2);
  EXPECT_FALSE(std::filesystem::exists(SyncPartial::path_for(target)));
}

// A kept piece of the manifest is only a cache: changed on disk (its own
// hash made to match), it is not taken, and the result is still the source.
TEST_F(SyncReleaseTest, TamperedKeptManifestPieceIsFetchedAgain) {
  const auto target = old_copy();
  const std::string url = nginx_->url("r1.kdr");
  auto opened = open_sync_source(url, quick());
  ASSERT_TRUE(opened) << opened.error().display();
  ASSERT_TRUE((*opened)->check_target({}));
  const SyncLayout& layout = (*opened)->layout();
  const auto manifest = std::find_if(layout.entries.begin(), layout.entries.end(), [](const KdrEntry& e) {
    return e.namespace_label() == CORE_NAMESPACE && e.file_id == IndexedIntegrityManifest::FILE_ID;
  });
  ASSERT_NE(manifest, layout.entries.end());
  std::string stored = read_file(pairs_[0].new_archive).substr(manifest->offset, manifest->comp_size);
  stored[stored.size() / 2] ^= 0x01;
  {
    SyncPartial partial = SyncPartial::open(
        target, fmt::format("{}\n{:016x}", (*opened)->resume_key(), layout.manifest_hash));
    partial.keep(manifest->offset, text_bytes(stored));
    ASSERT_EQ(partial.kept_bytes(), stored.size());
  }
  auto r = sync_archive({.source = url, .target = target}, quick());
  ASSERT_TRUE(r) << message(r);
  EXPECT_EQ(r->resumed_bytes, 0u);
  EXPECT_EQ(read_file(target), read_file(pairs_[0].new_archive));
}

// A patch read by URL reports the requests and bytes its own client made,
// and the ranges of the patch file it read.
TEST_F(SyncReleaseTest, APatchByUrlReportsItsOwnTraffic) {
  const auto patch = *dir_ / "www" / "r1.patch.kdr";
  if (!std::filesystem::exists(patch)) {
    ASSERT_TRUE(write_archive_patch({pairs_[0].old_archive, pairs_[0].new_archive, patch}));
  }
  const auto target = old_copy();
  nginx_->take_requests();
  const uint64_t before = nginx_->body_bytes_sent();
  auto r = sync_archive({.source = nginx_->url("r1.patch.kdr"), .target = target}, quick());
  ASSERT_TRUE(r) << message(r);
  EXPECT_TRUE(r->patch);
  EXPECT_TRUE(read_file(target) == read_file(pairs_[0].new_archive));
  EXPECT_EQ(r->requests, nginx_->take_requests().size());
  EXPECT_EQ(r->bytes_received, nginx_->body_bytes_sent() - before);
  ASSERT_FALSE(r->fetched.empty());
  uint64_t fetched = 0;
  for (const ByteRange& range : r->fetched) {
    EXPECT_LE(range.end(), std::filesystem::file_size(patch));
    fetched += range.length;
  }
  EXPECT_EQ(fetched, r->fetch_bytes);
}

// What a run for another version of the source kept serves as a seed before
// the partial file starts afresh: a payload of the new version kept where
// the new index puts it is not downloaded again.
TEST_F(SyncReleaseTest, PartialOfAnotherVersionIsASeed) {
  const auto target = old_copy();
  const auto& [label, id] = pairs_[0].changed.front();
  auto reader = KdrReader::open(pairs_[0].new_archive);
  ASSERT_TRUE(reader);
  auto entry = reader->find_entry_in_namespace(label, id);
  ASSERT_TRUE(entry);
  const std::string stored = read_file(pairs_[0].new_archive).substr(entry->offset, entry->comp_size);
  {
    SyncPartial kept = SyncPartial::open(target, "a version served before");
    kept.keep(entry->offset, text_bytes(stored));
    ASSERT_EQ(kept.kept_bytes(), stored.size());
  }
  auto plan = sync_archive({.source = nginx_->url("r1.kdr"), .target = old_copy("plain.kdr"), .dry_run = true}, quick());
  ASSERT_TRUE(plan) << message(plan);
  auto r = sync_archive({.source = nginx_->url("r1.kdr"), .target = target}, quick());
  ASSERT_TRUE(r) << message(r);
  EXPECT_TRUE(read_file(target) == read_file(pairs_[0].new_archive));
  EXPECT_EQ(r->resumed_bytes, 0u);
  EXPECT_EQ(r->from_seeds, 1u);
  EXPECT_EQ(r->downloaded + 1, plan->downloaded);
  EXPECT_FALSE(std::filesystem::exists(SyncPartial::path_for(target)));
}

TEST_F(SyncReleaseTest, PartialOfAnotherVersionIsDiscarded) {
  const auto target = work_ / "t.kdr";
  write_file(SyncPartial::path_for(target), "KDRSYNC1 pieces of some other version");
  auto r = sync_archive({.source = nginx_->url("r1.kdr"), .target = target}, quick());
  ASSERT_TRUE(r) << message(r);
  EXPECT_EQ(r->resumed_bytes, 0u);
  EXPECT_EQ(read_file(target), read_file(pairs_[0].new_archive));
}

// At the size of the real cell data the source's index is too large to
// fetch for every sync: a copy one release behind reads only the parts of
// the index and manifest that differ, and the payloads that changed, and
// still ends as the new release byte for byte.
TEST(SyncScaleTest, AUrlSyncReadsOnlyThePartsOfTheIndexThatDiffer) {
  testing::TempDir dir;
  // An index of 9 MB: more than the source takes whole with the metadata.
  constexpr uint32_t kCount = 150'000;
  std::filesystem::create_directories(dir / "www");
  testing::write_scale_archive(dir / "www" / "same.kdr", kCount);
  testing::write_scale_archive(dir / "www" / "next.kdr", kCount, true, testing::ManifestForm::Indexed,
                               {.changed = 12, .added = 4, .removed = 4});
  testing::write_scale_archive(dir / "old.kdr", kCount);
  std::string why;
  auto nginx = testing::NginxServer::start(dir / "www", dir / "nginx", why);
  ASSERT_TRUE(nginx) << why;
  struct Case {
    const char* source;
    uint64_t most_received;
    uint64_t downloaded;
  } cases[] = {
      {"same.kdr", 128 * 1024, 0},
      // The edited and added records, and the map and manifest, which moved.
      {"next.kdr", 256 * 1024, 12 + 4 + 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const auto target = dir / "target.kdr";
    std::filesystem::copy_file(dir / "old.kdr", target, std::filesystem::copy_options::overwrite_existing);
    auto r = sync_archive({.source = nginx->url(c.source), .target = target});
    ASSERT_TRUE(r) << message(r);
    EXPECT_TRUE(read_file(target) == read_file(dir / "www" / c.source));
    EXPECT_LE(r->bytes_received, c.most_received);
    EXPECT_EQ(r->downloaded, c.downloaded);
  }
}

}  // namespace
}  // namespace kdr
