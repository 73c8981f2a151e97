// kdr serve behind nginx as a caching proxy under the path prefix /kdr/,
// configured by the README's own block: the viewer and its data come through
// the prefix, repeated requests never reach kdr serve, a revalidation after
// the archive is replaced brings the new bytes whole, the zstd and identity
// forms are kept apart, and the static host beside it serves the archive by
// range.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "kelvadorin/testing/archive_builder.hpp"
#include "kelvadorin/testing/http_fetch.hpp"
#include "kelvadorin/testing/kdr_command.hpp"
#include "kelvadorin/testing/nginx_server.hpp"
#include "kelvadorin/testing/served_kdr.hpp"
#include "kelvadorin/testing/temp_dir.hpp"

namespace kdr {
namespace {

namespace fs = std::filesystem;
using testing::http_fetch;
using testing::HttpReply;
using testing::HttpRequest;
using testing::quoted;

// Long enough for an answer of the README's proxy to go stale: its
// proxy_cache_valid of 5 s, counted by nginx in whole seconds.
constexpr auto kStale = std::chrono::seconds(7);

// The resource's bytes in version `fill`: the same size in every version,
// so any mix of two shows.
std::string resource_bytes(char fill) {
  std::string data;
  for (int i = 0; i < 4000; ++i) data += fmt::format("{}{:04}", fill, i);
  return data;
}

// An archive of that one resource, stored compressed, with an integrity manifest.
Bytes one_resource_archive(char fill) {
  const std::string data = resource_bytes(fill);
  const auto* bytes = reinterpret_cast<const std::byte*>(data.data());
  return testing::build_archive_with_manifest({{"vuz/portal", 0x0E000001, 0x0E, Bytes(bytes, bytes + data.size())}});
}

// Which version's bytes `body` is, read from `offset` on: "a", "b", or what
// else it is, kept short for the failure message.
std::string version_of(const std::string& body, size_t offset = 0) {
  for (const char fill : {'a', 'b'})
    if (body == resource_bytes(fill).substr(offset, body.size()) && !body.empty() &&
        (offset > 0 || body.size() == resource_bytes(fill).size()))
      return std::string(1, fill);
  return fmt::format("neither version whole: {} bytes starting {}", body.size(), body.substr(0, 24));
}

std::string zstd_decoded(const std::string& frame) {
  std::string out(1 << 20, '\0');
  const size_t n = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
  if (ZSTD_isError(n)) return "not a zstd frame: " + std::string(ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

class ServeProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "srv");
    write_archive('a');
    std::string why;
    served_ = testing::ServedKdr::start(KDR_BINARY, {archive().string()}, dir_.path(), why);
    ASSERT_NE(served_, nullptr) << why;
    const fs::path readme = fs::path(KDR_SOURCE_DIR) / "README.md";
    proxy_ = testing::NginxServer::start_http(
        [&](const std::vector<int>& ports) {
          std::string unusable;
          std::string config =
              testing::readme_proxy_config(readme, served_->port(), ports, dir_ / "cache", dir_ / "srv", unusable);
          EXPECT_EQ(unusable, "");
          return config;
        },
        2, dir_.path(), why);
    ASSERT_NE(proxy_, nullptr) << why;
  }

  fs::path archive() const { return dir_ / "srv" / "world.kdr"; }
  // Written beside and renamed over, as kdr serve wants an archive replaced.
  void write_archive(char fill) {
    const Bytes bytes = one_resource_archive(fill);
    testing::write_file(dir_ / "srv" / ".next", std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    fs::rename(dir_ / "srv" / ".next", archive());
  }

  HttpReply get(std::vector<std::string> headers = {}) {
    const std::string path = std::string(kPrefix) + std::string(kPath);
    return http_fetch(proxy_->url(path), HttpRequest{.headers = std::move(headers)});
  }

  // The requests for the resource kdr serve has logged, by status: what
  // reached it through the proxy. Its log is written by a thread of its own,
  // so a count is waited for a while until it reaches `expected`.
  std::vector<std::string> served_statuses(size_t expected) {
    const std::regex line("\nGET " + std::string(kPath) + " ([0-9]{3}) ");
    std::vector<std::string> statuses;
    for (int i = 0; i < 300; ++i) {
      const std::string log = served_->log();
      statuses.clear();
      for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) statuses.push_back((*it)[1]);
      if (statuses.size() >= expected) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Long enough for a line that should not be there to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return statuses;
  }

  // Where the README's proxy puts kdr serve, and a resource as kdr serve names it.
  static constexpr std::string_view kPrefix = "kdr";
  static constexpr std::string_view kPath = "/a/world/vuz/portal/0x0E000001";
  testing::TempDir dir_;
  std::unique_ptr<testing::ServedKdr> served_;
  std::unique_ptr<testing::NginxServer> proxy_;
};

TEST_F(ServeProxyTest, RepeatedRequestsAreAnsweredFromTheCacheAndEachEncodingIsKeptApart) {
  struct Ask {
    std::vector<std::string> headers;
    long status;
    std::string cache_status;
    std::string encoding;
  } asks[] = {
      {{}, 200, "MISS", ""},
      {{}, 200, "HIT", ""},
      {{"Range: bytes=100-199"}, 206, "HIT", ""},
      {{"Accept-Encoding: zstd"}, 200, "MISS", "zstd"},
      {{"Accept-Encoding: zstd"}, 200, "HIT", "zstd"},
      {{}, 200, "HIT", ""},
  };
  for (const auto& ask : asks) {
    SCOPED_TRACE(fmt::format("{} {}", ask.headers.empty() ? "plain" : ask.headers[0], ask.cache_status));
    auto r = get(ask.headers);
    ASSERT_EQ(r.status, ask.status) << r.error;
    EXPECT_EQ(r.header("x-cache-status"), ask.cache_status);
    EXPECT_EQ(r.header("content-encoding"), ask.encoding);
    const std::string body = ask.encoding == "zstd" ? zstd_decoded(r.body) : r.body;
    EXPECT_EQ(version_of(body, ask.status == 206 ? 100 : 0), "a");
    EXPECT_EQ(body.size(), ask.status == 206 ? 100u : resource_bytes('a').size());
  }
  // A client's If-None-Match is answered by the proxy too.
  const std::string etag = get().header("etag");
  ASSERT_FALSE(etag.empty());
  EXPECT_EQ(get({"If-None-Match: " + etag}).status, 304);
  // Two fetches reached kdr serve, one per form; nothing else did.
  EXPECT_EQ(served_statuses(2), (std::vector<std::string>{"200", "200"}));
}

// The viewer's page, its files and what it asks for, all under the prefix;
// the prefix without its slash is sent to it.
TEST_F(ServeProxyTest, TheViewerAndItsDataAreServedUnderThePrefix) {
  struct Ask {
    std::string path;
    std::vector<std::string> headers;
    long status;
    std::string has;  // in the body, or in the Location of a redirect
  } asks[] = {
      {"kdr/", {}, 200, "<meta name=\"generator\" content=\"kdr viewer\">"},
      {"kdr/static/viewer.js", {}, 200, "serveBackend"},
      {"kdr/kinds", {}, 200, "\"texture\""},
      {"kdr/a", {}, 200, "\"world\""},
      {"kdr/a/world/info", {}, 200, "\"entries\""},
      {"kdr/a/world/file", {"Range: bytes=0-3"}, 206, "KDR"},
      {"kdr", {}, 301, "/kdr/"},
  };
  for (const auto& ask : asks) {
    SCOPED_TRACE(ask.path);
    auto r = http_fetch(proxy_->url(ask.path), HttpRequest{.headers = ask.headers});
    ASSERT_EQ(r.status, ask.status) << r.error;
    EXPECT_THAT(ask.status == 301 ? r.header("location") : r.body, ::testing::HasSubstr(ask.has));
  }
}

TEST_F(ServeProxyTest, AfterTheArchiveIsReplacedARevalidationBringsTheNewBytesWhole) {
  ASSERT_EQ(version_of(get().body), "a");
  ASSERT_EQ(version_of(zstd_decoded(get({"Accept-Encoding: zstd"}).body)), "a");
  // Once stale, an unchanged answer is revalidated: kdr serve answers 304.
  std::this_thread::sleep_for(kStale);
  auto again = get();
  EXPECT_EQ(again.header("x-cache-status"), "REVALIDATED");
  EXPECT_EQ(version_of(again.body), "a");
  EXPECT_EQ(served_statuses(3), (std::vector<std::string>{"200", "200", "304"}));

  write_archive('b');
  std::this_thread::sleep_for(kStale);
  // A range first: it comes out of the new answer, not the old one cached.
  auto range = get({"Range: bytes=100-199"});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.header("x-cache-status"), "EXPIRED");
  EXPECT_EQ(range.body.size(), 100u);
  EXPECT_EQ(version_of(range.body, 100), "b");
  EXPECT_EQ(version_of(get().body), "b");
  auto zstd = get({"Accept-Encoding: zstd"});
  EXPECT_EQ(zstd.header("content-encoding"), "zstd");
  EXPECT_EQ(version_of(zstd_decoded(zstd.body)), "b");
  EXPECT_EQ(served_statuses(5), (std::vector<std::string>{"200", "200", "304", "200", "200"}));
}

TEST_F(ServeProxyTest, TheStaticHostServesTheArchiveForReadingByRange) {
  const fs::path scratch = dir_.path();
  auto local = testing::run_kdr("ls " + quoted(archive()), scratch);
  ASSERT_EQ(local.status, 0) << local.err;
  auto remote = testing::run_kdr("ls " + proxy_->url("world.kdr", 1), scratch);
  ASSERT_EQ(remote.status, 0) << remote.err;
  EXPECT_EQ(remote.out, local.out);
  auto cat = testing::run_kdr("cat " + proxy_->url("world.kdr", 1) + " vuz/portal 0x0E000001", scratch);
  ASSERT_EQ(cat.status, 0) << cat.err;
  EXPECT_EQ(version_of(cat.out), "a");
}

}  // namespace
}  // namespace kdr
