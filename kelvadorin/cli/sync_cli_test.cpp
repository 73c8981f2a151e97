// kdr sync: an old release brought up to the new one from nginx on loopback
// and from a local path, what it prints, its refusals, and an interrupted
// run that a re-run continues.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "kelvadorin/testing/archive_builder.hpp"
#include "kelvadorin/testing/kdr_command.hpp"
#include "kelvadorin/testing/nginx_server.hpp"
#include "kelvadorin/testing/release_pair.hpp"
#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/tools/sync/sync_partial.hpp"

namespace kdr {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::quoted;
using testing::read_file;

class SyncCliTest : public testing::SampleWorldSuite {
 protected:
  // Builds the suite's shared inputs once. The sample world is converted with an integrity
  // manifest, then made into an old and a new release with a tenth of the entries changed. A copy
  // of the new release goes into www, where each test's nginx serves it as new.kdr.
  static void SetUpTestSuite() {
    SampleWorldSuite::SetUpTestSuite();
    auto r = kdr("convert -q --portal " + path("world/client_portal.dat") + " --cell " +
                 path("world/client_cell_1.dat") + " --integrity -o " + path("world-i.kdr"));
    ASSERT_EQ(r.status, 0) << r.err;
    fs::create_directories(*dir_ / "www");
    auto made = testing::make_release_pair(*dir_ / "world-i.kdr", *dir_ / "r10", {.changed_fraction = 0.10});
    ASSERT_TRUE(made) << made.error().display();
    pair_ = *made;
    fs::copy_file(pair_.new_archive, *dir_ / "www" / "new.kdr");
  }
  // Each test gets its own nginx over the same www folder, logging into that test's work_ folder,
  // so request logs and byte counts never carry over from another test.
  void SetUp() override {
    std::string why;
    nginx_ = testing::NginxServer::start(*dir_ / "www", work_.path(), why);
    ASSERT_TRUE(nginx_) << why;
  }
  fs::path old_copy(std::string_view name = "target.kdr") {
    const fs::path target = work_ / name;
    // overwrite_existing lets a test call this again on the same name to put the old release back
    // after a sync has replaced it.
    fs::copy_file(pair_.old_archive, target, fs::copy_options::overwrite_existing);
    return target;
  }
  std::string url() const { return nginx_->url("new.kdr"); }

  // Static because SetUpTestSuite fills it before any test instance exists.
  static inline testing::ReleasePair pair_;
  testing::TempDir work_;
  std::unique_ptr<testing::NginxServer> nginx_;
};

TEST_F(SyncCliTest, SyncFromUrlAndPathPrintsTheSummary) {
  // The same checks run once with the URL and once with the local new archive as SOURCE.
  for (const bool from_url : {true, false}) {
    SCOPED_TRACE(from_url ? "url" : "path");
    const fs::path target = old_copy();
    const std::string source = from_url ? url() : quoted(pair_.new_archive);
    // A quiet run must print nothing on stdout.
    auto r = kdr("sync -q " + source + " " + quoted(target));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // Calling old_copy() again resets target.kdr to the old release, so this second, non-quiet run
    // has real work to do and prints a full summary.
    r = kdr("sync " + source + " " + quoted(old_copy()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(target), read_file(pair_.new_archive));
    // The download clause differs by source: a URL run counts its requests, for example "in 3
    // requests", while a path run says "read". "bytes?" and "requests?" also accept the singular.
    EXPECT_THAT(r.out, MatchesRegex("[0-9]+ entries: [0-9]+ reused from .*target.kdr, 0 from seeds \\([0-9]+ bytes? used locally\\), [0-9]+ downloaded "
                                    "\\([0-9]+ bytes (in [0-9]+ requests?|read)\\); .*target.kdr is now .*new.kdr, "
                                    "every entry checked against its integrity manifest\n"));
  }
}

TEST_F(SyncCliTest, JsonDryRunAndVerbose) {
  const fs::path target = old_copy();
  // A dry run prints the ranges it would fetch and leaves the target byte for byte the old
  // release.
  auto dry = kdr("sync --dry-run " + url() + " " + quoted(target));
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_THAT(dry.out, HasSubstr("would download bytes "));
  EXPECT_THAT(dry.out, HasSubstr("is unchanged\n"));
  EXPECT_EQ(read_file(target), read_file(pair_.old_archive));

  // Empties the request log so the count compared below holds only the JSON run's requests.
  nginx_->take_requests();
  auto json = kdr("sync --json -v " + url() + " " + quoted(target));
  ASSERT_EQ(json.status, 0) << json.err;
  const auto doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["format"], "kdr-sync");
  EXPECT_EQ(doc["version"], 1);
  // Every entry comes from exactly one of the three places, so the counts must add up: 1000
  // entries could be 900 reused, 0 from seeds and 100 downloaded.
  EXPECT_EQ(doc["entries"].get<uint64_t>(),
            doc["reused_from_target"].get<uint64_t>() + doc["from_seeds"].get<uint64_t>() +
                doc["downloaded"].get<uint64_t>());
  const auto requests = nginx_->take_requests();
  EXPECT_EQ(doc["requests"].get<size_t>(), requests.size());
  // -v: one line per request, the payloads' with several ranges.
  EXPECT_THAT(json.err, MatchesRegex("(kdr: GET [^\n]* bytes=[0-9,-]*: HTTP 206, [0-9]+ bytes\n)+"));
  // A comma can only come from a bytes= header listing several ranges, so at least one request
  // asked for more than one range.
  EXPECT_THAT(json.err, HasSubstr(","));
  EXPECT_EQ(read_file(target), read_file(pair_.new_archive));
}

TEST_F(SyncCliTest, SourceWithoutManifestIsDownloadedWholeAndSaysSo) {
  std::vector<testing::Resource> resources;
  // Three small payloads of one repeated byte, sized 500, 501 and 502.
  for (uint32_t i = 0; i < 3; ++i) resources.push_back({"vuz/portal", 0x06000000 + i, 6, Bytes(500 + i, std::byte{7})});
  const Bytes bare = testing::build_archive(resources);
  testing::write_file(work_ / "bare.kdr", std::string(reinterpret_cast<const char*>(bare.data()), bare.size()));
  const fs::path target = work_ / "copy.kdr";
  auto r = kdr("sync " + quoted(work_ / "bare.kdr") + " " + quoted(target));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "kdr: " + (work_ / "bare.kdr").string() +
                       " has no integrity manifest, so no local payload can be proven to match it: every payload "
                       "is downloaded\n");
  // With no manifest, nothing is reused from the target, which did not exist anyway.
  EXPECT_THAT(r.out, HasSubstr("3 entries: 0 reused from "));
  EXPECT_EQ(read_file(target), read_file(work_ / "bare.kdr"));
}

TEST_F(SyncCliTest, RefusalsNameThePath) {
  testing::write_file(work_ / "notes.txt", "notes, not an archive");
  struct Case {
    const char* name;
    std::string args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"target not an archive", url() + " " + quoted(work_ / "notes.txt"),
       (work_ / "notes.txt").string() + " exists and is not a KDR archive; kdr sync replaces only an archive"},
      {"target is source", quoted(pair_.new_archive) + " " + quoted(pair_.new_archive),
       pair_.new_archive.string() + " is the same file as"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = kdr("sync " + c.args);
    // Both refusals exit with status 1 and name the offending path.
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(c.message));
  }
  // The refused run left the non-archive file as it was.
  EXPECT_EQ(read_file(work_ / "notes.txt"), "notes, not an archive");
}

// A URL's password and token never appear in what kdr sync prints, also
// when a payload it fetched fails the manifest, in words or in --json.
TEST_F(SyncCliTest, MessagesNeverShowTheUrlsCredentials) {
  // The new release with one changed payload damaged on the server.
  std::string damaged = read_file(pair_.new_archive);
  auto reader = KdrReader::open(pair_.new_archive);
  ASSERT_TRUE(reader);
  // A record's, not the manifest's (whose damage is found before anything is fetched).
  const auto record = std::ranges::find_if(pair_.changed, [](const auto& key) { return key.first != CORE_NAMESPACE; });
  ASSERT_NE(record, pair_.changed.end());
  const auto& [label, id] = *record;
  // Looks the changed record up in the new archive to learn where its compressed payload lies in
  // the file.
  auto entry = reader->find_entry_in_namespace(label, id);
  ASSERT_TRUE(entry);
  // Flips one bit in the middle of that payload, so the bytes the sync fetches for it no longer
  // match what the manifest records.
  damaged[entry->offset + entry->comp_size / 2] ^= 0x10;
  testing::write_file(*dir_ / "www" / "damaged.kdr", damaged);
  std::string url = nginx_->url("damaged.kdr");
  url.insert(url.find("://") + 3, "user:s3cret@");
  url += "?token=T0K3N";
  for (const std::string flags : {"", "--json "}) {
    SCOPED_TRACE(flags);
    const fs::path target = old_copy();
    // Single quotes keep the shell from treating the ? in the URL as a pattern.
    auto r = kdr("sync " + flags + "'" + url + "' " + quoted(target));
    EXPECT_NE(r.status, 0);
    EXPECT_THAT(r.out + r.err, HasSubstr("does not match the integrity manifest"));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("s3cret")));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("T0K3N")));
    // A failed sync leaves the target exactly the old release.
    EXPECT_TRUE(read_file(target) == read_file(pair_.old_archive));
  }
}

TEST_F(SyncCliTest, InterruptedSyncLeavesTargetAndReRunContinues) {
  // A slow server, so that the run is still downloading when it is
  // interrupted; no target yet, so the whole archive is to come.
  std::string why;
  // A second server over the same files, capped at 128 KiB a second. It has its own log folder, so
  // the fast server's log later holds only the plan and the resumed run.
  auto slow = testing::NginxServer::start(*dir_ / "www", work_ / "slow", why, {.limit_rate = 128 * 1024});
  ASSERT_TRUE(slow) << why;
  const fs::path target = work_ / "fresh.kdr";
  const fs::path partial = SyncPartial::path_for(target);
  // With no target, the dry run's fetched_bytes is the amount a full sync would download.
  auto plan = kdr("sync --json --dry-run " + url() + " " + quoted(target));
  ASSERT_EQ(plan.status, 0) << plan.err;
  const uint64_t to_fetch = nlohmann::json::parse(plan.out)["fetched_bytes"];
  // At 128 KiB a second, more than 256 KiB means the slow run lasts over two seconds, which leaves
  // room to interrupt it mid-download.
  ASSERT_GT(to_fetch, 256u * 1024) << "too little to interrupt";
  // Interrupted once it has kept some pieces beside the target (SIGINT
  // restored to its default: a shell starts background jobs with it ignored).
  auto r = testing::run_command(
      fmt::format("env --default-signal=INT {} sync {} {} & pid=$!; "
                  "while [ \"$(stat -c %s {} 2>/dev/null || echo 0)\" -lt 65536 ]; do sleep 0.05; done; "
                  "kill -INT $pid; wait $pid; echo $?",
                  KDR_BINARY, slow->url("new.kdr"), quoted(target), quoted(partial)),
      work_.path());
  // The shell reports a process ended by a signal as 128 plus the signal number, 130 for SIGINT
  // (2). The run must end with exactly that status.
  EXPECT_EQ(r.out, fmt::format("{}\n", 128 + SIGINT)) << r.err;
  // The interrupted run never created the target; only the partial file beside it holds what was
  // fetched.
  EXPECT_FALSE(fs::exists(target));
  ASSERT_TRUE(fs::exists(partial));
  // It says what it kept and how to go on.
  EXPECT_THAT(r.err, HasSubstr("kdr: kept "));
  EXPECT_THAT(r.err, HasSubstr("fresh.kdr.sync-partial; run the same command to continue\n"));

  // The re-run uses the fast server, which serves the same new.kdr.
  auto again = kdr("sync " + url() + " " + quoted(target));
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.err, HasSubstr("kdr: resuming: "));
  EXPECT_EQ(read_file(target), read_file(pair_.new_archive));
  EXPECT_FALSE(fs::exists(partial));
  // What came the second time is what the first run had not kept.
  const auto log = nginx_->take_requests();
  uint64_t kept = 0;
  // Reads the kept byte count from stderr: "kdr: resuming: 70000 bytes kept in …" gives 70000.
  ASSERT_EQ(std::sscanf(again.err.c_str(), "kdr: resuming: %lu bytes", &kept), 1) << again.err;
  // The interrupt came only once the partial file had reached 65536 bytes, so the resumed run must
  // report most of that as kept.
  EXPECT_GE(kept, 60u * 1024);
  // The fast server sent no more than what was left to fetch plus 64 KiB of slack, which also
  // covers the plan's requests logged on this server. For example, to_fetch of 400 KiB and kept of
  // 70 KiB allow at most 394 KiB.
  EXPECT_LE(nginx_->body_bytes_sent(), to_fetch - kept + 64 * 1024) << ::testing::PrintToString(log);
}

}  // namespace
}  // namespace kdr
