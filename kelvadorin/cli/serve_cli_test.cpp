// kdr serve through a real HTTP client: every endpoint against what the
// commands print for the same archive, the conditional and range forms, the
// zstd pass-through, the errors, replacing an archive while it is served,
// the request log and the graceful stop.
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zstd.h>

#include "kelvadorin/testing/http_fetch.hpp"
#include "kelvadorin/testing/kdr_command.hpp"
#include "kelvadorin/testing/large_archive.hpp"
#include "kelvadorin/testing/png_read.hpp"
#include "kelvadorin/testing/served_kdr.hpp"
#include "kelvadorin/testing/temp_dir.hpp"

namespace kdr {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::http_fetch;
using testing::HttpReply;
using testing::HttpRequest;
using testing::quoted;
using testing::run_kdr;

// A resource stored compressed, one stored raw, a texture that is a picture
// and a record that is not a texture, all in the sample world.
constexpr std::string_view kCompressed = "vuz/portal/0x01000001";
constexpr std::string_view kRaw = "vuz/cell/3C6E0100";
constexpr std::string_view kPicture = "vuz/portal/0x06000002";

// Fixture shared by every ServeCliTest test: SetUpTestSuite builds the archives and starts one
// server once, each test reaches both through the static dir_ and server_, and TearDownTestSuite
// frees them after the last test.
class ServeCliTest : public ::testing::Test {
 protected:
  // The sample world converted twice: with an integrity manifest (sample)
  // and without (plain), served by one server for the whole suite.
  static void SetUpTestSuite() {
    // Allocated with new because the folder must outlive every test in the suite;
    // TearDownTestSuite deletes it after the server, so the archives stay on disk for as long as
    // they are served.
    dir_ = new testing::TempDir();
    // Writes the sample world's input files under dir_/world, running with dir_ as the working
    // directory.
    auto world = testing::run_sample_world(quoted(*dir_ / "world"), dir_->path());
    ASSERT_EQ(world.status, 0) << world.err;
    // Starts with a space so it can be appended straight after "convert -q" without a separator.
    const std::string inputs = " --portal " + quoted(*dir_ / "world/client_portal.dat") + " --cell " +
                               quoted(*dir_ / "world/client_cell_1.dat");
    // Both conversions take the same inputs and differ only in the integrity flag, so a test can
    // compare the tags of one resource served from each.
    for (auto [name, more] : {std::pair{"sample.kdr", " --integrity"}, std::pair{"plain.kdr", " --no-integrity"}}) {
      // Each loop pass writes its own archive, sample.kdr or plain.kdr, into dir_.
      auto r = run_kdr("convert -q" + inputs + more + " -o " + quoted(*dir_ / name), dir_->path());
      ASSERT_EQ(r.status, 0) << r.err;
    }
    // Filled by start with the reason the server could not be started; printed when the assertion
    // below fails.
    std::string why;
    // The archives are passed in this order, and the /a listing test expects them in the same
    // order: sample first, then plain.
    server_ = testing::ServedKdr::start(KDR_BINARY, {(*dir_ / "sample.kdr").string(), (*dir_ / "plain.kdr").string()},
                                       dir_->path(), why)
                  .release();
    // An ASSERT here only returns from SetUpTestSuite, so the test run goes on; SetUp repeats this
    // check so each test fails instead of using a null server.
    ASSERT_NE(server_, nullptr) << why;
  }
  // The server goes first, so the process serving the files has stopped before the folder holding
  // them is deleted.
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  // Stops every test at once when the suite's server did not start, rather than letting get()
  // dereference a null server_.
  void SetUp() override { ASSERT_NE(server_, nullptr); }

  // Turns a path such as "/a/sample/info" into a full URL on the running server and fetches it;
  // the default request is a plain GET with no extra headers.
  static HttpReply get(std::string_view path, const HttpRequest& request = {}) {
    return http_fetch(server_->url(path), request);
  }
  // Shorthand for a GET whose only extras are raw header lines such as "Range: bytes=0-9".
  static HttpReply get_with(std::string_view path, std::vector<std::string> headers) {
    return get(path, HttpRequest{.headers = std::move(headers)});
  }
  // Returns stdout even when kdr exits non-zero, so the comparison that follows also fails, and
  // the failed command and its stderr are printed beside it.
  static std::string kdr_out(const std::string& args) {
    auto r = run_kdr(args, dir_->path());
    EXPECT_EQ(r.status, 0) << args << ": " << r.err;
    return r.out;
  }
  // Quoted path of <name>.kdr in the suite's folder, ready to paste into a kdr command line.
  static std::string archive(std::string_view name = "sample") {
    return quoted(*dir_ / (std::string(name) + ".kdr"));
  }
  // `kdr cat` of "namespace/id".
  static std::string cat(std::string_view key, std::string_view name = "sample") {
    // The key is split at its last slash, so "vuz/portal/0x01000001" becomes namespace
    // "vuz/portal" and id "0x01000001", the two arguments kdr cat takes.
    const size_t slash = key.rfind('/');
    return kdr_out("cat " + archive(name) + " " + std::string(key.substr(0, slash)) + " " +
                   std::string(key.substr(slash + 1)));
  }

  // Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite.
  static testing::TempDir* dir_;
  // Null when the server failed to start; SetUp checks this before each test.
  static testing::ServedKdr* server_;
};

// Starting at null lets TearDownTestSuite delete both pointers even when SetUpTestSuite stopped
// early.
testing::TempDir* ServeCliTest::dir_ = nullptr;
testing::ServedKdr* ServeCliTest::server_ = nullptr;

TEST_F(ServeCliTest, ListsTheArchivesWithTheirNamespaces) {
  // /a lists every served archive together with its entry count and its per-namespace counts.
  auto r = get("/a");
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.header("content-type"), "application/json");
  auto doc = nlohmann::json::parse(r.body);
  // Two archives, in the order they were passed to ServedKdr::start.
  ASSERT_EQ(doc["archives"].size(), 2u);
  EXPECT_EQ(doc["archives"][0]["name"], "sample");
  EXPECT_EQ(doc["archives"][1]["name"], "plain");
  auto listed = nlohmann::json::parse(kdr_out("ls --json " + archive()));
  // The served entry count must equal the number of rows kdr ls --json prints for the same file.
  EXPECT_EQ(doc["archives"][0]["entries"], listed.size());
  std::map<std::string, size_t> per_namespace;
  // Counts the ls rows by their namespace label, giving the figure each namespace in the served
  // document must show.
  for (const auto& e : listed) ++per_namespace[e["namespace"]];
  // operator[] adds a zero count for any label the listing lacks, so an extra namespace either
  // fails here or makes the size check below fail.
  for (const auto& ns : doc["archives"][0]["namespaces"]) EXPECT_EQ(ns["entries"], per_namespace[ns["label"]]);
  // Matching sizes, after the loop above, mean the served namespaces and the listed labels are the
  // same set.
  EXPECT_EQ(doc["archives"][0]["namespaces"].size(), per_namespace.size());
}

TEST_F(ServeCliTest, InfoIsTheDocumentOfInfoJson) {
  // /a/sample/info must be the very document that kdr info --json prints.
  auto r = get("/a/sample/info");
  ASSERT_EQ(r.status, 200) << r.error;
  // The same document, naming the file without where it lies on the server.
  nlohmann::json expected = nlohmann::json::parse(kdr_out("info --json " + quoted(*dir_ / "sample.kdr")));
  // The command prints the path it was given, while the server names the file alone; only that
  // field is overwritten before the documents are compared.
  expected["archive"] = "sample.kdr";
  EXPECT_EQ(nlohmann::json::parse(r.body), expected);
}

TEST_F(ServeCliTest, LsIsTheListingOfLsJsonSlicedWithItsTotal) {
  // Three reference listings from the command: unfiltered, one namespace, and one kind.
  const auto all = nlohmann::json::parse(kdr_out("ls --json " + archive()));
  const auto portal = nlohmann::json::parse(kdr_out("ls --json --namespace vuz/portal " + archive()));
  const auto textures = nlohmann::json::parse(kdr_out("ls --json --kind texture " + archive()));
  // One row per query: the expected listing, the index of the first row on the page, and how many
  // rows the page must hold.
  struct Case {
    std::string query;
    const nlohmann::json* expected;
    size_t offset, count;
  } cases[] = {
      {"", &all, 0, std::min<size_t>(100, all.size())},
      {"?offset=3&limit=5", &all, 3, 5},
      {"?namespace=vuz/portal&offset=130&limit=50", &portal, 130, portal.size() - 130},
      {"?namespace=vuz%2Fportal&limit=1000", &portal, 0, portal.size()},
      {"?kind=texture", &textures, 0, textures.size()},
      {"?kind=0x06", &textures, 0, textures.size()},
      {"?kind=6", &textures, 0, textures.size()},
      {"?offset=100000", &all, 0, 0},
      {"?limit=5000", &all, 0, std::min<size_t>(1000, all.size())},  // at most 1000
  };
  // Each case is checked against its expected slice; SCOPED_TRACE names the query of any case that
  // fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = get("/a/sample/ls" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    // The header counts the whole filtered listing, not the page; for "?offset=3&limit=5" it is
    // all.size(), not 5.
    EXPECT_EQ(r.header("x-total-count"), std::to_string(c.expected->size()));
    const auto doc = nlohmann::json::parse(r.body);
    EXPECT_EQ(doc["format"], "kdr-ls");
    EXPECT_EQ(doc["version"], 2);
    const auto& got = doc["entries"];
    ASSERT_EQ(got.size(), c.count);
    // Row i of the page must be row offset + i of the command's listing; for "?offset=3&limit=5"
    // that is rows 3 through 7.
    for (size_t i = 0; i < c.count; ++i) EXPECT_EQ(got[i], (*c.expected)[c.offset + i]);
  }
  // The whole listing holds the very entries of kdr ls --json.
  EXPECT_EQ(nlohmann::json::parse(get("/a/sample/ls?limit=1000").body)["entries"], all);
}

// The viewer's one source of kind names: each one the listing takes, by name
// and by type id alike.
TEST_F(ServeCliTest, KindsListsTheKindsTheListingTakes) {
  // /kinds lists every record kind with its type id and two flags: decoded and picture.
  auto r = get("/kinds");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto kinds = nlohmann::json::parse(r.body)["kinds"];
  ASSERT_FALSE(kinds.empty());
  // The first kind must be model, with exactly these four fields.
  EXPECT_EQ(kinds[0], nlohmann::json::parse(R"({"name": "model", "type_id": "0x00000001", "decoded": true, "picture": false})"));
  std::map<std::string, nlohmann::json> by_name;
  for (const auto& k : kinds) by_name[k["name"]] = k;
  // Equal sizes mean no two kinds share a name.
  EXPECT_EQ(by_name.size(), kinds.size());
  EXPECT_EQ(by_name["texture"]["picture"], true);
  EXPECT_EQ(by_name["surface-texture"]["picture"], true);
  EXPECT_EQ(by_name["audio"]["decoded"], false);
  EXPECT_EQ(by_name["table"]["decoded"], true);
  EXPECT_EQ(by_name["kinematics"]["type_id"], "0xFFFFFF01");
  // Each kind must select the same page by name as by type id, and every row on that page must
  // carry that kind's name.
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.dump());
    auto named = get("/a/sample/ls?limit=1000&kind=" + k["name"].get<std::string>());
    ASSERT_EQ(named.status, 200) << named.body;
    EXPECT_EQ(named.body, get("/a/sample/ls?limit=1000&kind=" + k["type_id"].get<std::string>()).body);
    const auto page = nlohmann::json::parse(named.body);
    for (const auto& e : page["entries"]) EXPECT_EQ(e["kind"], k["name"]);
  }
}

TEST_F(ServeCliTest, ShowIsTheDocumentOfShow) {
  // For a compressed entry and a texture, the served document must be byte for byte what kdr show
  // prints.
  for (std::string_view key : {kCompressed, kPicture}) {
    SCOPED_TRACE(key);
    auto r = get("/a/sample/show/" + std::string(key));
    ASSERT_EQ(r.status, 200) << r.body;
    // Same split at the last slash as in cat: namespace before it, id after it.
    const size_t slash = key.rfind('/');
    EXPECT_EQ(r.body, kdr_out("show " + archive() + " " + std::string(key.substr(0, slash)) + " " +
                              std::string(key.substr(slash + 1))));
  }
  // A kind without a decoder shows its bytes as hexadecimal text.
  auto raw = nlohmann::json::parse(get("/a/sample/show/" + std::string(kRaw)).body);
  // kRaw's record is expected to hold 64 bytes.
  EXPECT_EQ(raw["record"]["size"], 64);
}

TEST_F(ServeCliTest, PngIsThePictureOfATexture) {
  // A texture's png endpoint must return image/png bytes that decode as a PNG.
  auto r = get("/a/sample/png/" + std::string(kPicture));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "image/png");
  auto image = testing::read_png(r.body);
  ASSERT_TRUE(image);
  const auto shown = nlohmann::json::parse(get("/a/sample/show/" + std::string(kPicture)).body);
  // The decoded image's width and height must equal those that show reports for the same texture.
  EXPECT_EQ(image->width, shown["record"]["width"]);
  EXPECT_EQ(image->height, shown["record"]["height"]);
  // A record that is not a texture gets a 404 whose JSON error says why.
  auto not_texture = get("/a/sample/png/" + std::string(kCompressed));
  EXPECT_EQ(not_texture.status, 404);
  EXPECT_THAT(nlohmann::json::parse(not_texture.body)["error"], HasSubstr("not a texture"));
}

TEST_F(ServeCliTest, ResourcesAreTheirBytesWithTagsAndCaching) {
  // One compressed and one raw entry: both must come out as the bytes that kdr cat prints,
  // uncompressed.
  for (std::string_view key : {kCompressed, kRaw}) {
    SCOPED_TRACE(key);
    const std::string path = "/a/sample/" + std::string(key);
    auto r = get(path);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, cat(key));
    EXPECT_EQ(r.header("content-type"), "application/octet-stream");
    EXPECT_THAT(r.header("cache-control"), HasSubstr("public"));
    // The regex accepts only a quoted tag with no W/ prefix, that is, a strong tag.
    EXPECT_THAT(r.header("etag"), MatchesRegex("\"[^\"]+\""));  // strong
    EXPECT_EQ(r.header("content-encoding"), "");
    // HEAD must send no body, yet report the GET body's length and the same tag.
    auto head = get(path, HttpRequest{.method = "HEAD"});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("content-length"), std::to_string(r.body.size()));
    EXPECT_EQ(head.header("etag"), r.header("etag"));
    // The id with or without 0x, in either case, names the same resource.
    std::string bare(key.substr(key.rfind('/') + 1));
    if (bare.starts_with("0x")) bare.erase(0, 2);
    EXPECT_EQ(get("/a/sample/" + std::string(key.substr(0, key.rfind('/') + 1)) + "0X" + bare).body, r.body);
  }
  // The manifest's hash is the tag; without a manifest the tag still differs
  // from resource to resource.
  const std::string sample_tag = get("/a/sample/" + std::string(kRaw)).header("etag");
  const std::string plain_tag = get("/a/plain/" + std::string(kRaw)).header("etag");
  EXPECT_NE(sample_tag, plain_tag);
  EXPECT_EQ(get("/a/plain/" + std::string(kRaw)).body, cat(kRaw, "plain"));
  // Without a manifest, a neighbouring resource still gets a tag of its own.
  EXPECT_NE(get("/a/plain/vuz/cell/3C6E0101").header("etag"), plain_tag);
  // The same request returns the same tag again, so the tag is stable across requests.
  EXPECT_EQ(get("/a/plain/" + std::string(kRaw)).header("etag"), plain_tag);
}

TEST_F(ServeCliTest, ConditionalAndRangeRequests) {
  // Every case below targets one compressed resource, whose full bytes are taken from kdr cat.
  const std::string path = "/a/sample/" + std::string(kCompressed);
  const std::string whole = cat(kCompressed);
  const std::string tag = get(path).header("etag");
  // Each case gives the request headers, the expected status, and, where one is expected, the body
  // and the Content-Range value; an empty string skips that check.
  struct Case {
    std::vector<std::string> headers;
    long status;
    std::string body;              // for 200 and 206
    std::string content_range;
  } cases[] = {
      {{"If-None-Match: " + tag}, 304, "", ""},
      {{"If-None-Match: \"other\", W/" + tag}, 304, "", ""},
      {{"If-None-Match: *"}, 304, "", ""},
      {{"If-None-Match: \"other\""}, 200, whole, ""},
      {{"Range: bytes=0-9"}, 206, whole.substr(0, 10), "bytes 0-9/" + std::to_string(whole.size())},
      {{"Range: bytes=-4"}, 206, whole.substr(whole.size() - 4),
       "bytes " + std::to_string(whole.size() - 4) + "-" + std::to_string(whole.size() - 1) + "/" +
           std::to_string(whole.size())},
      {{"Range: bytes=10-"}, 206, whole.substr(10), ""},
      {{"Range: bytes=" + std::to_string(whole.size()) + "-"}, 416, "", "bytes */" + std::to_string(whole.size())},
      {{"Range: bytes=5-1"}, 200, whole, ""},       // malformed: ignored
      {{"Range: bytes=0-1,4-5"}, 200, whole, ""},   // several ranges: the whole body
      {{"Range: bytes=0-9", "If-Range: " + tag}, 206, whole.substr(0, 10), ""},
      {{"Range: bytes=0-9", "If-Range: \"old\""}, 200, whole, ""},  // changed since: the whole body
  };
  // Each case checks the status, then only the checks its status calls for.
  for (const auto& c : cases) {
    // Every case has at least one header, so front() is valid and names the case in a failure.
    SCOPED_TRACE(c.headers.front());
    auto r = get_with(path, c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(r.body, c.body);
    }
    if (c.status == 304) {
      EXPECT_EQ(r.header("etag"), tag);
    }
    if (c.status == 416) {
      // A 416 still carries a JSON error document that repeats the status.
      EXPECT_EQ(nlohmann::json::parse(r.body)["status"], 416);
    }
    if (!c.content_range.empty()) {
      EXPECT_EQ(r.header("content-range"), c.content_range);
    }
  }
}

std::string zstd_decode(const std::string& frame) {
  // The buffer is sized from the content size that the frame's header records.
  std::string out(ZSTD_getFrameContentSize(frame.data(), frame.size()), '\0');
  // Returns the number of bytes written, or an error code that ZSTD_isError recognises.
  const size_t n = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
  // A failed decode returns a readable marker, so the comparison that follows fails with a clear
  // value instead of binary noise.
  if (ZSTD_isError(n)) return "(not a zstd frame)";
  out.resize(n);
  return out;
}

// Entries stored as zstd frames are sent undecoded, with Content-Encoding: zstd, only to clients
// that accept zstd.
TEST_F(ServeCliTest, StoredZstdFramesGoOutAsTheyAreToClientsThatAcceptThem) {
  const std::string path = "/a/sample/" + std::string(kCompressed);
  const std::string whole = cat(kCompressed);
  auto plain = get(path);
  // Vary is sent even on the plain reply, since the response depends on Accept-Encoding.
  EXPECT_EQ(plain.header("vary"), "Accept-Encoding");
  auto framed = get_with(path, {"Accept-Encoding: gzip, zstd"});
  ASSERT_EQ(framed.status, 200);
  EXPECT_EQ(framed.header("content-encoding"), "zstd");
  EXPECT_EQ(framed.header("vary"), "Accept-Encoding");
  // Smaller than the decoded bytes, and decoding back to exactly them, shows the stored frame was
  // sent as is.
  EXPECT_LT(framed.body.size(), whole.size());
  EXPECT_EQ(zstd_decode(framed.body), whole);
  // Each form has its own tag, so a cache never answers one with the other.
  EXPECT_NE(framed.header("etag"), plain.header("etag"));
  // The framed tag must be honoured by a client that accepts zstd, which then gets a 304.
  EXPECT_EQ(get_with(path, {"Accept-Encoding: zstd", "If-None-Match: " + framed.header("etag")}).status, 304);
  // A q of 0 refuses zstd, so the plain bytes are sent instead.
  EXPECT_EQ(get_with(path, {"Accept-Encoding: zstd;q=0"}).body, whole);
  // Asked again, each form comes from what was kept, and the two stay apart.
  auto framed_again = get_with(path, {"Accept-Encoding: zstd"});
  EXPECT_EQ(framed_again.header("content-encoding"), "zstd");
  EXPECT_EQ(framed_again.header("etag"), framed.header("etag"));
  EXPECT_EQ(framed_again.body, framed.body);
  auto plain_again = get(path);
  EXPECT_EQ(plain_again.header("content-encoding"), "");
  EXPECT_EQ(plain_again.header("etag"), plain.header("etag"));
  EXPECT_EQ(plain_again.body, whole);
  // A resource stored raw is sent raw to anyone.
  auto raw = get_with("/a/sample/" + std::string(kRaw), {"Accept-Encoding: zstd"});
  EXPECT_EQ(raw.header("content-encoding"), "");
  EXPECT_EQ(raw.body, cat(kRaw));
}

TEST_F(ServeCliTest, TheArchiveFileServesTheRemoteReader) {
  const std::string bytes = testing::read_file(*dir_ / "sample.kdr");
  // /file serves the archive file itself, byte for byte.
  auto whole = get("/a/sample/file");
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, bytes);
  // Range "bytes=100-199" covers 100 bytes, starting at offset 100.
  auto part = get_with("/a/sample/file", {"Range: bytes=100-199"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, bytes.substr(100, 100));
  // kdr itself reads the archive through the server.
  auto through = run_kdr("verify " + server_->url("/a/sample/file"), dir_->path());
  EXPECT_EQ(through.status, 0) << through.err;
  EXPECT_THAT(through.out, HasSubstr("OK"));
}

TEST_F(ServeCliTest, ShardIsWhatKdrShardWrites) {
  // Two spawn values; each is built both by the kdr shard command and through the server, and the
  // results are compared.
  for (std::string spawn : {"0xA9B4", "0x3C6E"}) {
    SCOPED_TRACE(spawn);
    const auto out = *dir_ / ("shard-" + spawn + ".kdr");
    const auto keys = *dir_ / ("shard-" + spawn + ".keys");
    // Writes the shard file and its key list, which are the references for the two endpoints
    // below.
    kdr_out("shard -q " + archive() + " --spawn " + spawn + " -o " + quoted(out) + " --keys-out " + quoted(keys));
    auto r = get("/a/sample/shard?spawn=" + spawn);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, testing::read_file(out));
    EXPECT_EQ(get("/a/sample/shard?spawn=" + spawn).body, r.body);  // kept, the same
    // Rebuilds the command's key file from the JSON: one "namespace file_id present|missing" line
    // per key, in order.
    auto listed = nlohmann::json::parse(get("/a/sample/shard-keys?spawn=" + spawn).body);
    std::string lines;
    for (const auto& k : listed["keys"])
      lines += k["namespace"].get<std::string>() + " " + k["file_id"].get<std::string>() +
               (k["present"].get<bool>() ? " present\n" : " missing\n");
    EXPECT_EQ(lines, testing::read_file(keys));
  }
  // Without a spawn, the default one.
  EXPECT_EQ(get("/a/sample/shard").body, testing::read_file(*dir_ / "shard-0xA9B4.kdr"));
}

// Shards are built in memory from the open archive: the server leaves
// nothing in the temporary folder, neither while it serves nor after.
TEST_F(ServeCliTest, ShardsLeaveNothingInTheTemporaryFolder) {
  // A fresh empty folder that will serve as the server's TMPDIR, so anything it writes there can
  // be detected.
  testing::TempDir tmp;
  const char* tmpdir = std::getenv("TMPDIR");
  // Keeps apart an unset TMPDIR from a set one, so it can be put back exactly as it was.
  const std::optional<std::string> saved = tmpdir ? std::optional<std::string>(tmpdir) : std::nullopt;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  std::string why;
  // The child inherits TMPDIR when it starts, so the variable is restored right after start and no
  // later test sees the change.
  auto server = testing::ServedKdr::start(KDR_BINARY, {(*dir_ / "sample.kdr").string(), "--quiet"}, dir_->path(), why);
  if (saved)
    ::setenv("TMPDIR", saved->c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  ASSERT_NE(server, nullptr) << why;
  auto shard = http_fetch(server->url("/a/sample/shard?spawn=0x3C6E"));
  EXPECT_EQ(shard.status, 200);
  EXPECT_EQ(http_fetch(server->url("/a/sample/shard-keys")).status, 200);
  // Checked once while the server is still running and again after it has stopped.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  // stop returns the server's exit status; 0 means it shut down cleanly on SIGTERM.
  EXPECT_EQ(server->stop(SIGTERM), 0);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// The page, its own files and the JavaScript reader's, each as the source
// tree has it; a script with a type other than JavaScript is not run as a
// module, so the type is part of what is checked.
TEST_F(ServeCliTest, TheViewerIsServedFromTheBinary) {
  // Every file is compared with the copy in the source tree named by KDR_SOURCE_DIR.
  const std::filesystem::path source(KDR_SOURCE_DIR);
  auto page = get("/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.body, testing::read_file(source / "web/viewer/index.html"));
  std::vector<std::pair<std::string, std::filesystem::path>> files;
  // Top-level entries of web/viewer, served under /static/ by their plain file names.
  for (const auto& file : std::filesystem::directory_iterator(source / "web/viewer"))
    files.emplace_back(file.path().filename().string(), file.path());
  // The reader's files are checked only if the tree has them, and are served under a "reader/"
  // prefix.
  if (std::filesystem::exists(source / "web/reader/index.js"))
    files.emplace_back("reader/index.js", source / "web/reader/index.js");
  if (std::filesystem::exists(source / "web/reader/src"))
    for (const auto& file : std::filesystem::recursive_directory_iterator(source / "web/reader/src"))
      if (file.path().extension() == ".js")
        files.emplace_back("reader/" + file.path().lexically_relative(source / "web/reader").string(), file.path());
  for (const auto& [name, path] : files) {
    SCOPED_TRACE(name);
    auto r = get("/static/" + name);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, testing::read_file(path));
    // JavaScript must carry this content type, or the browser refuses it as a module.
    if (name.ends_with(".js")) {
      EXPECT_EQ(r.header("content-type"), "text/javascript; charset=utf-8");
    }
  }
  EXPECT_EQ(get("/static/no-such-file.js").status, 404);
  EXPECT_EQ(get("/static/reader/no-such-file.js").status, 404);
}

// Each failure must be a JSON document carrying its status and a message that contains the
// expected text.
TEST_F(ServeCliTest, ErrorsAreJsonWithTheirStatus) {
  struct Case {
    std::string method;
    std::string path;
    long status;
    std::string says;
  } cases[] = {
      {"GET", "/a/nosuch/info", 404, "no archive"},
      {"GET", "/a/sample/vuz/nowhere/0x01000001", 404, "not in sample"},
      {"GET", "/a/sample/vuz/portal/0x0100FFFF", 404, "not found in sample"},
      {"GET", "/a/sample/show/vuz/portal/0x0100FFFF", 404, "not found"},
      {"GET", "/a/sample/png/vuz/portal/0x0600FFFF", 404, "not found"},
      {"GET", "/a/sample/vuz/portal/0xZZ", 400, "invalid hex"},
      {"GET", "/a/sample/vuz/portal/123456789", 400, "file id 123456789 is not a 32-bit number"},
      {"GET", "/a/sample/vuz/portal/", 400, "invalid hex"},
      {"GET", "/a/sample//0x01000001", 400, "Invalid namespace: namespace label cannot be empty"},
      {"GET", "/a/sample/" + std::string(40, 'n') + "/0x01000001", 400, "exceeds 32 bytes"},
      {"GET", "/a/sample/show/vuz/portal/xyz", 400, "invalid hex"},
      {"GET", "/a/sample/ls?kind=nosuch", 400, "unknown record kind"},
      {"GET", "/a/sample/ls?offset=-1", 400, "offset"},
      {"GET", "/a/sample/ls?limit=ten", 400, "limit"},
      {"GET", "/a/sample/ls?namespace=vuz/nowhere", 404, "not in sample"},
      {"GET", "/a/sample/shard?spawn=0x10000", 400, "not a landblock"},
      {"GET", "/a/sample/shard-keys?spawn=xyz", 400, "invalid hex"},
      {"GET", "/a/sample/nothing", 404, "nothing is served"},
      {"GET", "/elsewhere", 404, "nothing is served"},
      {"POST", "/a/sample/info", 405, "POST"},
      {"PUT", "/a/sample/vuz/portal/0x01000001", 405, "PUT"},
      {"DELETE", "/a", 405, "DELETE"},
      // Paths are parsed, never joined to a folder: nothing outside the archives is reachable.
      {"GET", "/a/../../etc/passwd", 404, ""},
      {"GET", "/a/%2e%2e/%2e%2e/etc/passwd", 404, ""},
      {"GET", "/a/sample/..%2f..%2fetc/passwd", 400, "invalid hex"},
      {"GET", "/static/../../../etc/passwd", 404, ""},
      {"GET", "/static/..%2f..%2f..%2fetc%2fpasswd", 404, ""},
      {"GET", "/a/sample%2f..%2f..%2fetc%2fpasswd/file", 400, "invalid hex"},
      {"GET", "/a/sample%2f..%2f..%2fetc%2fpasswd%2f0", 404, "not in sample"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = get(c.path, HttpRequest{.method = c.method});
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    // With exceptions off, bad JSON comes back as a discarded value, so the case fails with the
    // body printed instead of throwing.
    auto doc = nlohmann::json::parse(r.body, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << r.body;
    EXPECT_EQ(doc["status"], c.status);
    EXPECT_THAT(doc["error"].get<std::string>(), HasSubstr(c.says));
    // No reply may contain text from a file outside the archives.
    EXPECT_THAT(r.body, ::testing::Not(HasSubstr("root:")));
    if (c.status == 405) {
      // Each 405 must name the two methods the server accepts.
      EXPECT_EQ(r.header("allow"), "GET, HEAD");
    }
  }
}

// Every document says which it is: the document asked for, or, for a
// failure of a path that answers no document, the error document.
TEST_F(ServeCliTest, EveryDocumentSaysWhichItIs) {
  // The path to request, and the format name its document must declare.
  struct Case {
    std::string path;
    std::string format;
  } cases[] = {
      {"/a", "kdr-archives"},
      {"/kinds", "kdr-kinds"},
      {"/a/sample/info", "kdr-info"},
      {"/a/sample/ls", "kdr-ls"},
      {"/a/sample/show/" + std::string(kCompressed), "kdr-show"},
      {"/a/sample/shard-keys", "kdr-shard-keys"},
      {"/a/nosuch/info", "kdr-info"},
      {"/a/sample/show/vuz/portal/0x0100FFFF", "kdr-show"},
      {"/a/sample/ls?kind=nosuch", "kdr-ls"},
      {"/a/sample/png/vuz/portal/0x0600FFFF", "kdr-error"},
      {"/a/sample/vuz/portal/0x0100FFFF", "kdr-error"},
      {"/elsewhere", "kdr-error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto doc = nlohmann::json::parse(get(c.path).body, nullptr, false);
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(doc["format"], c.format);
    // Every document carries an unsigned version number beside its format.
    EXPECT_TRUE(doc["version"].is_number_unsigned());
  }
}

// A failure is the document the command prints with --json when it fails,
// naming the archive as it is served, with the status beside the message.
TEST_F(ServeCliTest, AFailureIsTheCommandsErrorDocument) {
  // The command runs with dir_ as its working directory, where there is no file called nosuch, so
  // both sides report the same failure.
  auto served = nlohmann::json::parse(get("/a/nosuch/info").body);
  auto printed = run_kdr("info --json nosuch", dir_->path());
  ASSERT_NE(printed.status, 0);
  const auto command = nlohmann::json::parse(printed.out);
  EXPECT_EQ(served["status"], 404);
  EXPECT_EQ(served["archive"], "nosuch");
  EXPECT_THAT(served["error"].get<std::string>(), HasSubstr("no archive"));
  // Status is the one field the server adds, so it is dropped before the keys are compared.
  served.erase("status");
  std::vector<std::string> served_keys, command_keys;
  // nlohmann::json keeps object keys sorted by default, so comparing these vectors compares the
  // two key sets.
  for (const auto& [key, value] : served.items()) served_keys.push_back(key);
  for (const auto& [key, value] : command.items()) command_keys.push_back(key);
  EXPECT_EQ(served_keys, command_keys);
  EXPECT_EQ(served["format"], command["format"]);
  EXPECT_EQ(served["version"], command["version"]);
}

TEST_F(ServeCliTest, LogsOneLinePerRequest) {
  get("/a/sample/vuz/cell/3C6E0101?x=1");
  get("/a/sample/nothing", HttpRequest{.method = "HEAD"});
  // A line is written once its response is sent, so just after the client has it.
  const std::string get_line = "\nGET /a/sample/vuz/cell/3C6E0101 200 64 ", head_line = "\nHEAD /a/sample/nothing 404 0 ";
  std::string log = server_->log();
  // Polls for up to 500 × 10 ms, 5 seconds, until both lines have appeared in the log.
  for (int i = 0; i < 500 && (log.find(get_line) == std::string::npos || log.find(head_line) == std::string::npos); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log = server_->log();
  }
  // The log must start with the listening line, which names the bound address and port.
  EXPECT_THAT(log, MatchesRegex("listening on http://127\\.0\\.0\\.1:[0-9]+/\n(.|\n)*"));
  // The format is method, path, status, body bytes and time in microseconds; 64 is the size of the
  // requested resource.
  EXPECT_THAT(log, MatchesRegex("(.|\n)*\nGET /a/sample/vuz/cell/3C6E0101 200 64 [0-9]+us\n(.|\n)*"));
  EXPECT_THAT(log, MatchesRegex("(.|\n)*\nHEAD /a/sample/nothing 404 0 [0-9]+us\n(.|\n)*"));
}

// Its own server and archive: replaced on disk over and over while clients read.
TEST(ServeReplaceTest, AReplacedArchiveIsServedFromTheNextRequestAndNoRequestFails) {
  // This test has its own folder and server, because it replaces the archive file while that
  // server serves it.
  testing::TempDir dir;
  auto world = testing::run_sample_world(quoted(dir / "world"), dir.path());
  ASSERT_EQ(world.status, 0) << world.err;
  const std::string inputs =
      " --portal " + quoted(dir / "world/client_portal.dat") + " --cell " + quoted(dir / "world/client_cell_1.dat");
  // Two different archives to swap in turn: full and micro conversions.
  for (auto [name, mode] : {std::pair{"full.kdr", "full"}, std::pair{"micro.kdr", "micro"}}) {
    auto r = run_kdr("convert -q" + inputs + " --mode " + mode + " -o " + quoted(dir / name), dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // world.kdr, the name the server serves as "world", starts out as a copy of the full conversion.
  std::filesystem::copy_file(dir / "full.kdr", dir / "world.kdr");
  std::string why;
  auto server = testing::ServedKdr::start(KDR_BINARY, {(dir / "world.kdr").string(), "--quiet"}, dir.path(), why);
  ASSERT_NE(server, nullptr) << why;
  const std::string full = testing::read_file(dir / "full.kdr"), micro = testing::read_file(dir / "micro.kdr");
  // The two archives must differ, or a swap could not be seen.
  ASSERT_NE(full, micro);

  // Set by the main thread to stop the clients; the counters are atomic because three threads
  // update them at once.
  std::atomic<bool> done = false;
  std::atomic<int> failures = 0, requests = 0;
  std::vector<std::thread> clients;
  // Three clients loop until done: each fetches one resource and the whole file, and any reply
  // that is not a 200 or not exactly one of the two archives counts as a failure.
  for (int t = 0; t < 3; ++t)
    clients.emplace_back([&] {
      while (!done) {
        auto r = http_fetch(server->url("/a/world/vuz/portal/0E000002"));  // in both archives
        auto info = http_fetch(server->url("/a/world/file"));
        if (r.status != 200 || (info.body != full && info.body != micro)) ++failures;
        ++requests;
      }
    });
  // Each swap copies the next file to a hidden name and renames it over world.kdr, so the name
  // always refers to a complete file; even swaps install micro and odd ones full.
  for (int swap = 0; swap < 6; ++swap) {
    const auto& next = swap % 2 == 0 ? dir / "micro.kdr" : dir / "full.kdr";
    std::filesystem::copy_file(next, dir / ".world.kdr.next", std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(dir / ".world.kdr.next", dir / "world.kdr");
    // The very next request sees the new file.
    EXPECT_EQ(http_fetch(server->url("/a/world/file")).body, swap % 2 == 0 ? micro : full);
  }
  // The clients are joined before their counters are read.
  done = true;
  for (auto& c : clients) c.join();
  // Prints the failure count together with the number of requests made.
  EXPECT_EQ(failures, 0) << "of " << requests;
  // A replacement that is no archive leaves the last good one in service.
  testing::write_file(dir / ".world.kdr.next", "not an archive");
  std::filesystem::rename(dir / ".world.kdr.next", dir / "world.kdr");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(http_fetch(server->url("/a/world/file")).body, full);
  // Said once, --quiet or not.
  EXPECT_THAT(server->log(), HasSubstr("refused the replacement of " + (dir / "world.kdr").string()));
  EXPECT_EQ(server->stop(SIGTERM), 0);
}

TEST(ServeStopTest, StopSignalsEndTheServerWithStatusZeroAndQuietKeepsTheListeningLine) {
  testing::TempDir dir;
  auto world = testing::run_sample_world(quoted(dir / "world"), dir.path());
  ASSERT_EQ(world.status, 0) << world.err;
  // Only the portal input is converted, giving the archive this test serves.
  auto r = run_kdr("convert -q --portal " + quoted(dir / "world/client_portal.dat") + " -o " + quoted(dir / "w.kdr"),
                   dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // Both SIGINT and SIGTERM must stop the server with exit status 0.
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    std::string why;
    auto server = testing::ServedKdr::start(KDR_BINARY, {(dir / "w.kdr").string(), "--quiet"}, dir.path(), why);
    ASSERT_NE(server, nullptr) << why;
    // A response in flight when the signal comes is finished: the client
    // reads slowly, so most of the file is still to send.
    testing::RawConnection slow(server->port(), 4096);
    // Connection: close makes the server close the socket after the body, which is what
    // read_until_closed waits for.
    ASSERT_TRUE(slow.send("GET /a/w/file HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    // Gives the server time to start the response before the signal arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(server->stop(sig), 0);
    const std::string got = slow.read_until_closed(std::chrono::seconds(10));
    EXPECT_THAT(got, HasSubstr("200 OK"));
    const std::string bytes = testing::read_file(dir / "w.kdr");
    // Ending with the file's last 64 bytes shows the whole body was delivered after the signal.
    EXPECT_TRUE(got.ends_with(bytes.substr(bytes.size() - 64))) << got.size() << " bytes read";
    // --quiet drops the request lines but keeps the listening line.
    EXPECT_EQ(server->log().find("GET"), std::string::npos);
    EXPECT_THAT(server->log(), HasSubstr("listening on http://127.0.0.1:"));
  }
}

TEST(ServeStartTest, RefusesWhatItCannotServe) {
  testing::TempDir dir;
  // A file with the .kdr name whose contents are no archive.
  testing::write_file(dir / "junk.kdr", "not an archive at all, not at all");
  struct Case {
    // Arguments after "serve", and the text that stderr must contain.
    std::string args;
    std::string says;
  } cases[] = {
      {quoted(dir / "junk.kdr"), "junk.kdr"},
      {quoted(dir / "missing.kdr"), "cannot open " + (dir / "missing.kdr").string() + ": no such file"},
      {quoted(dir.path()), "directory"},
      {quoted(dir / "junk.kdr") + " --bind nowhere:80", "not an IPv4 address"},
      {quoted(dir / "junk.kdr") + " --bind 127.0.0.1:99999", "port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // Each start must fail with a non-zero status and say why on stderr.
    auto r = testing::run_kdr_within(20, "serve " + c.args, dir.path());
    EXPECT_NE(r.status, 0);
    EXPECT_THAT(r.err, HasSubstr(c.says));
  }
}

// An entry too large to keep goes to the client decoded as it is read,
// whole or in part, through the transport's own reading of the body.
TEST(ServeStreamTest, AHugeCompressedEntryIsSentDecodedInPieces) {
  testing::TempDir dir;
  // 64 << 20 is 67,108,864 bytes, 64 MiB decoded.
  constexpr uint32_t kSize = 64u << 20;
  testing::write_archive_with_stored_entry(dir / "huge.kdr", "vuz/portal", 0x0A000001, 0, true,
                                           testing::zero_run_frame(kSize, kSize), kSize);
  std::string why;
  auto server = testing::ServedKdr::start(KDR_BINARY, {(dir / "huge.kdr").string(), "--quiet"}, dir.path(), why);
  ASSERT_NE(server, nullptr) << why;
  const std::string url = server->url("/a/huge/vuz/portal/0x0A000001");
  // Taken before the request, so only the growth caused by serving the entry is measured.
  [[maybe_unused]] const long peak_before = server->peak_resident_kib();  // not compared under the sanitizer
  const HttpReply whole = http_fetch(url);
  EXPECT_EQ(whole.status, 200) << whole.error;
  EXPECT_EQ(whole.body.size(), kSize);
  // The entry decodes to a run of zeros, so any other byte means a broken body.
  EXPECT_EQ(whole.body.find_first_not_of('\0'), std::string::npos);
#if !defined(__SANITIZE_ADDRESS__)
  // Two pieces and the decoder's window, not the entry: the server's peak
  // grows by far less than the 64 MiB sent (the sanitizer keeps freed
  // memory, so it is not measured there).
  EXPECT_LT(server->peak_resident_kib() - peak_before, 16 * 1024);
#endif
  // A thousand bytes from the middle of the entry, served without decoding the whole entry first.
  const HttpReply part = http_fetch(url, HttpRequest{.headers = {"Range: bytes=3000000-3000999"}});
  EXPECT_EQ(part.status, 206) << part.error;
  // The total after the slash is the decoded size, not the size of the stored frame.
  EXPECT_EQ(part.header("content-range"), fmt::format("bytes 3000000-3000999/{}", kSize));
  EXPECT_EQ(part.body, std::string(1000, '\0'));
  EXPECT_EQ(server->stop(SIGTERM), 0);
}

}  // namespace
}  // namespace kdr
