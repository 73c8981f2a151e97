// Every command that reads an archive, given the archive's URL on a real
// static server (nginx on loopback): the same output as for the local file,
// within its budget of requests, and failures that name the URL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <random>

#include "kelvadorin/testing/archive_builder.hpp"
#include "kelvadorin/testing/canned_http_server.hpp"
#include "kelvadorin/testing/kdr_command.hpp"
#include "kelvadorin/testing/large_archive.hpp"
#include "kelvadorin/testing/nginx_server.hpp"
#include "kelvadorin/testing/scale_archive.hpp"
#include "kelvadorin/testing/temp_dir.hpp"

namespace kdr {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::quoted;
using testing::read_file;
using testing::run_kdr;

class UrlCliTest : public ::testing::Test {
 protected:
  // Builds the sample world and converts it twice into www: plain.kdr, and checked.kdr with an
  // integrity manifest. It then starts one nginx over www for every test, logging into the suite
  // folder.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<testing::TempDir>();
    fs::create_directories(*dir_ / "www");
    ASSERT_EQ(testing::run_sample_world(quoted(*dir_ / "world"), dir_->path()).status, 0);
    for (auto [name, flags] : {std::pair{"plain.kdr", ""}, {"checked.kdr", " --integrity"}}) {
      auto r = kdr("convert -q --portal " + quoted(*dir_ / "world" / "client_portal.dat") + " --cell " +
                   quoted(*dir_ / "world" / "client_cell_1.dat") + flags + " -o " + quoted(*dir_ / "www" / name));
      ASSERT_EQ(r.status, 0) << r.err;
    }
    std::string why;
    nginx_ = testing::NginxServer::start(*dir_ / "www", dir_->path(), why);
    ASSERT_TRUE(nginx_) << why;
  }
  // nginx is stopped before its folder is removed.
  static void TearDownTestSuite() {
    nginx_.reset();
    dir_.reset();
  }
  void SetUp() override {
    // A failed start in suite setup leaves nginx_ null; this fails each test up front instead of
    // using it.
    if (!nginx_) GTEST_FAIL() << "nginx did not start";
    // Drops the requests logged by earlier tests, so each test's counts start from zero.
    nginx_->take_requests();
  }
  static testing::CommandResult kdr(const std::string& args) { return run_kdr(args, dir_->path()); }
  static fs::path file(std::string_view name) { return *dir_ / "www" / name; }
  static std::string url(std::string_view name) { return nginx_->url(name); }

  // Runs `command` with {A} standing for the archive, once with its path and
  // once with its URL; the URL run's text with the URL written as the path,
  // and without the request count of info.
  static std::pair<testing::CommandResult, testing::CommandResult> both(const std::string& command,
                                                                       std::string_view archive) {
    auto with = [&](const std::string& a) {
      std::string text = command;
      // Replaces every {A}, so a command that names the archive twice gets it twice.
      for (size_t at; (at = text.find("{A}")) != std::string::npos;) text.replace(at, 3, a);
      return kdr(text);
    };
    auto local = with(quoted(file(archive)));
    auto remote = with(url(archive));
    const std::string u = url(archive), p = file(archive).string();
    for (std::string* text : {&remote.out, &remote.err})
      for (size_t at; (at = text->find(u)) != std::string::npos;) text->replace(at, u.size(), p);
    if (const size_t at = remote.out.find("http requests  "); at != std::string::npos)
      remote.out.erase(at, remote.out.find('\n', at) + 1 - at);
    if (command.starts_with("info --json")) {
      // ordered_json keeps the keys in printed order, so once the two http fields are gone the
      // 2-space re-dump can equal the local run's text.
      auto doc = nlohmann::ordered_json::parse(remote.out);
      EXPECT_TRUE(doc.contains("http_requests") && doc.contains("http_bytes"));
      doc.erase("http_requests");
      doc.erase("http_bytes");
      remote.out = doc.dump(2) + "\n";
    }
    return {local, remote};
  }

  static std::unique_ptr<testing::TempDir> dir_;
  static std::unique_ptr<testing::NginxServer> nginx_;
};

std::unique_ptr<testing::TempDir> UrlCliTest::dir_;
std::unique_ptr<testing::NginxServer> UrlCliTest::nginx_;

// An entry of the archive to look up: the first raw and compressed ones.
std::vector<std::pair<std::string, std::string>> some_entries(const fs::path& archive, const fs::path& scratch) {
  std::vector<std::pair<std::string, std::string>> out;
  auto ls = run_kdr("ls --json " + quoted(archive), scratch);
  bool raw = false, zstd = false;
  for (const auto& row : nlohmann::json::parse(ls.out)) {
    // Any storage other than "raw" counts toward the second flag; the reference picks which flag
    // this row sets.
    bool& seen = row["storage"] == "raw" ? raw : zstd;
    // Skips empty entries and kinds already taken, so the result holds at most two pairs.
    if (seen || row["size"].get<uint32_t>() == 0) continue;
    seen = true;
    out.emplace_back(row["namespace"].get<std::string>(), row["file_id"].get<std::string>());
  }
  return out;
}

TEST_F(UrlCliTest, EveryReadCommandPrintsTheSameForTheUrlAsForTheFile) {
  for (std::string archive : {"plain.kdr", "checked.kdr"}) {
    SCOPED_TRACE(archive);
    std::vector<std::string> commands = {"info {A}", "info --json {A}", "ls {A}", "ls --json --hash {A}",
                                         "ls --namespace vuz/cell {A}", "verify {A}", "verify --json {A}",
                                         "spells {A} --compact", "diff {A} " + quoted(file("plain.kdr")),
                                         "diff --json " + quoted(file("checked.kdr")) + " {A}"};
    for (const auto& [label, id] : some_entries(file(archive), dir_->path())) {
      commands.push_back("cat {A} " + label + " " + id);
      commands.push_back("show {A} " + label + " " + id);
    }
    // This lookup must give the same status, stdout and stderr from the URL as from the file,
    // whatever its outcome.
    commands.push_back("show {A} vuz/portal 0x0E00000E");
    for (const auto& command : commands) {
      SCOPED_TRACE(command);
      auto [local, remote] = both(command, archive);
      // Status, stdout and stderr are compared after both() has made the URL and path texts alike.
      EXPECT_EQ(remote.status, local.status) << remote.err;
      EXPECT_EQ(remote.out, local.out);
      EXPECT_EQ(remote.err, local.err);
    }
  }
}

TEST_F(UrlCliTest, ExtractAndShardWriteTheSameFilesFromTheUrl) {
  for (const auto& [name, archive] : {std::pair<std::string, std::string>{"local", quoted(file("checked.kdr"))},
                                      {"remote", url("checked.kdr")}}) {
    auto r = kdr("extract " + archive + " " + quoted(*dir_ / ("x-" + name)));
    ASSERT_EQ(r.status, 0) << r.err;
    r = kdr("shard " + archive + " -q -o " + quoted(*dir_ / ("shard-" + name + ".kdr")));
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // The shards must be byte for byte equal.
  EXPECT_EQ(read_file(*dir_ / "shard-remote.kdr"), read_file(*dir_ / "shard-local.kdr"));
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(*dir_ / "x-local")) {
    if (!entry.is_regular_file()) continue;
    // The same relative path under the remote extraction folder.
    const fs::path other = *dir_ / "x-remote" / fs::relative(entry.path(), *dir_ / "x-local");
    ASSERT_TRUE(fs::exists(other)) << other;
    EXPECT_EQ(read_file(other), read_file(entry.path())) << other;
    ++files;
  }
  // More than ten files, so the comparison covers a real extraction.
  EXPECT_GT(files, 10u);
}

TEST_F(UrlCliTest, CommandsStayWithinTheirRequestBudgets) {
  const auto entries = some_entries(file("checked.kdr"), dir_->path());
  ASSERT_FALSE(entries.empty());
  struct Case {
    std::string command;
    size_t most;
  };
  // The archive's size rounded up to whole MiB. For 2.5 MiB, (2.5 MiB + 1 MiB − 1) >> 20 = 3, so
  // extract may use 6 requests.
  const uint64_t payload_mib = (fs::file_size(file("checked.kdr")) + (1 << 20) - 1) >> 20;
  const Case cases[] = {
      {"cat " + url("checked.kdr") + " " + entries[0].first + " " + entries[0].second + " -o " + quoted(*dir_ / "one"), 3},
      {"ls " + url("checked.kdr"), 3},
      {"extract " + url("checked.kdr") + " " + quoted(*dir_ / "budget-x"), 3 + payload_mib},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    nginx_->take_requests();
    auto r = kdr(c.command);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto requests = nginx_->take_requests();
    EXPECT_LE(requests.size(), c.most) << ::testing::PrintToString(requests);
    // At least one request, so the run really went through the server.
    EXPECT_GE(requests.size(), 1u);
  }
}

TEST_F(UrlCliTest, ALookupInAMillionEntriesReadsTheIndexByPages) {
  testing::write_archive_with_many_entries(file("million.kdr"), "vuz/portal", 1'000'000);
  auto r = kdr("cat " + url("million.kdr") + " vuz/portal 0x000A1234 -o " + quoted(*dir_ / "empty"));
  ASSERT_EQ(r.status, 0) << r.err;
  const auto requests = nginx_->take_requests();
  // At most 3 requests plus 11 for index pages, and at least 2.
  EXPECT_LE(requests.size(), 3u + 11u) << ::testing::PrintToString(requests);
  EXPECT_GE(requests.size(), 2u);
  // Keeps the large file out of www for later tests.
  fs::remove(file("million.kdr"));
}

// A cold checked read of one entry among a million: the header, then the
// metadata with the manifest's directory, then the entry's index page with
// its page of hashes, then the payload.
TEST_F(UrlCliTest, ACheckedEntryOfAMillionTakesFourRequests) {
  constexpr uint32_t kCount = 1'000'000, kPicked = 654'321, kPortal = 100;
  // A million records in vuz/cell with an indexed manifest, plus kPortal entries in vuz/portal.
  testing::write_scale_archive(file("cells.kdr"), kCount, true, testing::ManifestForm::Indexed, {.portal = kPortal});
  // The picked record's id as the command takes it: 0x followed by eight uppercase hex digits.
  const std::string id = fmt::format("0x{:08X}", testing::scale_record_id(kPicked));
  const Bytes record = testing::scale_record(kPicked);
  // An entry of the large namespace, and one of a small namespace after it.
  const struct {
    std::string key;
    Bytes bytes;
  } cases[] = {{"vuz/cell " + id, record},
               {"vuz/portal 0x06000005", testing::scale_record(kCount + 5)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    nginx_->take_requests();
    // body_bytes_sent is cumulative, so the difference gives this lookup's bytes alone.
    const uint64_t sent_before = nginx_->body_bytes_sent();
    auto r = kdr("cat " + url("cells.kdr") + " " + c.key + " -o " + quoted(*dir_ / "cell"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(*dir_ / "cell") == std::string(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size()));
    const auto requests = nginx_->take_requests();
    EXPECT_LE(requests.size(), 4u) << ::testing::PrintToString(requests);
    // Besides the four-request limit, each lookup receives no more than 640 KiB of response
    // bodies.
    EXPECT_LE(nginx_->body_bytes_sent() - sent_before, 640u * 1024) << ::testing::PrintToString(requests);
  }

  // A flipped byte in that entry is refused locally and over the URL.
  {
    // The block scope closes the reader and the stream, so the change is written before the next
    // run reads the file.
    auto reader = KdrReader::open(file("cells.kdr"));
    ASSERT_TRUE(reader);
    const KdrEntry e = *reader->find_entry_in_namespace("vuz/cell", testing::scale_record_id(kPicked));
    std::fstream f(file("cells.kdr"), std::ios::in | std::ios::out | std::ios::binary);
    // The middle of the picked record's compressed payload is overwritten with byte 0x5A.
    f.seekp(static_cast<std::streamoff>(e.offset + e.comp_size / 2));
    f.put(static_cast<char>(0x5A));
  }
  for (const std::string& archive : {quoted(file("cells.kdr")), url("cells.kdr")}) {
    SCOPED_TRACE(archive);
    auto r = kdr("cat " + archive + " vuz/cell " + id + " -o " + quoted(*dir_ / "cell"));
    EXPECT_EQ(r.status, 1);
    // Both refusals name the entry as namespace:id.
    EXPECT_THAT(r.err, HasSubstr("vuz/cell:" + id));
  }
  fs::remove(file("cells.kdr"));
}

TEST_F(UrlCliTest, FailuresNameTheUrl) {
  auto r = kdr("info " + url("missing.kdr"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kdr: error: " + url("missing.kdr") + ": not found (HTTP 404)\n");

  // A port on which connections are refused.
  testing::RefusingPort port;
  const std::string refused = "http://127.0.0.1:" + std::to_string(port.port()) + "/world.kdr";
  r = kdr("ls " + refused);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("kdr: error: " + refused + ": cannot connect to the server"));
}

TEST_F(UrlCliTest, InfoCountsItsRequestsAndVerbosePrintsEachRange) {
  auto r = kdr("info -v " + url("plain.kdr"));
  ASSERT_EQ(r.status, 0) << r.err;
  const auto requests = nginx_->take_requests();
  // The count info prints equals the requests nginx logged for that run.
  EXPECT_THAT(r.out, HasSubstr("http requests  " + std::to_string(requests.size()) + " ("));
  // -v logs each GET with its byte range, and one of them starts at byte 0.
  EXPECT_THAT(r.err, HasSubstr("kdr: GET " + url("plain.kdr") + " bytes=0-"));
  r = kdr("info --json " + url("plain.kdr"));
  // The JSON count likewise matches the requests nginx logged for this run.
  EXPECT_EQ(nlohmann::json::parse(r.out)["http_requests"], nginx_->take_requests().size());
  // A local file has nothing to count.
  r = kdr("info " + quoted(file("plain.kdr")));
  EXPECT_THAT(r.out, Not(HasSubstr("http requests")));

  // --insecure still lets the run succeed, but prints a warning.
  r = kdr("info --insecure " + url("plain.kdr"));
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("kdr: warning: --insecure"));
}

// User information and query values (credentials, signed-URL tokens) never
// appear in what kdr prints, though the server is sent them.
TEST_F(UrlCliTest, CredentialsAndTokensAreNeverEchoed) {
  const std::string plain = url("plain.kdr");
  const std::string secret = "http://user:PASSWORD@" + plain.substr(7) + "?token=SECRET";
  const std::string shown = "http://***@" + plain.substr(7) + "?token=***";
  // An archive that is not there, so the 404 message is also checked for masking.
  const std::string missing = "http://user:PASSWORD@" + url("missing.kdr").substr(7) + "?token=SECRET";
  const std::pair<std::string, std::string> runs[] = {
      {"info -v " + testing::quoted(secret), "archive        " + shown + "\n"},
      {"info --json " + testing::quoted(secret), "\"archive\": \"" + shown + "\""},
      {"verify " + testing::quoted(secret), shown + ": OK"},
      {"cat -o - " + testing::quoted(secret) + " vuz/portal 0x7FFFFFFF", "not found in " + shown},
      {"info " + testing::quoted(missing), "http://***@" + url("missing.kdr").substr(7) + "?token=***: not found (HTTP 404)"},
  };
  for (const auto& [args, expected] : runs) {
    SCOPED_TRACE(args);
    auto r = kdr(args);
    EXPECT_THAT(r.out + r.err, HasSubstr(expected));
    // Neither hidden value may appear in stdout or stderr, whether the run succeeded or failed.
    for (const char* hidden : {"PASSWORD", "SECRET"}) {
      EXPECT_THAT(r.out, Not(HasSubstr(hidden)));
      EXPECT_THAT(r.err, Not(HasSubstr(hidden)));
    }
  }
}

// A server lost part way through verify: the check says it is incomplete,
// how far it got, and that nothing was wrong up to there, in the text and in
// the document; it never counts the entries it could not reach as failing.
TEST(UrlVerifyTest, LosingTheServerMidCheckSaysTheCheckIsIncomplete) {
  std::vector<testing::Resource> resources;
  // Seeded so the 64 payloads of 8 KiB each are the same on every run.
  std::mt19937 random(5);
  for (uint32_t id = 1; id <= 64; ++id) {
    Bytes data(8192);
    for (auto& b : data) b = std::byte(random());
    resources.push_back({"vuz/portal", id, 0, std::move(data)});
  }
  const Bytes bytes = testing::build_archive(resources, false);
  const std::string file(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Counts the requests the handler has seen. It is reset before the second run so that run also
  // gets the head and index.
  std::atomic<int> seen{0};
  // The head and the index, then nothing more: the connection is closed on every later request.
  testing::CannedHttpServer server([&](const testing::CannedRequest& r) {
    if (seen++ < 2) return testing::CannedHttpServer::serve_range(file, r, "\"v\"");
    return testing::CannedResponse{"", true};
  });
  testing::TempDir dir;
  const std::string u = server.url("w.kdr");
  // -j 1 checks one entry at a time, so the check proceeds in a single sequence.
  auto r = run_kdr("verify -j 1 " + u, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, ::testing::MatchesRegex("kdr: error: " + u +
                                             ": the check is incomplete: lost the server after [0-9]+ of 64 entries; "
                                             "nothing found wrong before that \\(.*the connection failed.*\\)\n"));
  // Entries never reached are not reported as failed.
  EXPECT_THAT(r.err, Not(HasSubstr("failed verification")));

  seen = 0;
  r = run_kdr("verify --json -j 1 " + u, dir.path());
  EXPECT_EQ(r.status, 1);
  const auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["ok"], false);
  // No entry is counted as failing; the lost server is reported only as the check being
  // incomplete.
  EXPECT_EQ(doc["failed_entries"], 0);
  EXPECT_EQ(doc["incomplete"]["code"], "transport");
  EXPECT_EQ(doc["incomplete"]["entries_total"], 64);
  ASSERT_EQ(doc["failures"].size(), 1u);
  EXPECT_EQ(doc["failures"][0]["reasons"][0]["code"], "transport");
  // The one failure sits at the index where the check stopped, which equals entries_checked.
  EXPECT_EQ(doc["failures"][0]["index"], doc["incomplete"]["entries_checked"]);
}

}  // namespace
}  // namespace kdr
