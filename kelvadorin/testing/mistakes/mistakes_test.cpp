// The table of mistakes (mistakes.json beside this file), asked of the
// front ends a C++ test can drive: the kdr command, serve's routes in
// process, and the C interface. Python and the JavaScript reader read the
// same table in their own tests. Each row must give every front end's
// status and contain the same words.
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kelvadorin/capi/kelvadorin.h"
#include "kelvadorin/serve/archive_registry.hpp"
#include "kelvadorin/serve/routes.hpp"
#include "kelvadorin/testing/canned_http_server.hpp"
#include "kelvadorin/testing/fake_request.hpp"
#include "kelvadorin/testing/kdr_command.hpp"
#include "kelvadorin/testing/mistake_archives.hpp"
#include "kelvadorin/testing/temp_dir.hpp"

namespace kdr::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Json = nlohmann::json;

// The table's rows, held for the whole test.
const Json& rows() {
  static const Json table = [] {
    std::ifstream in(fs::path(KDR_SOURCE_DIR) / "kelvadorin/testing/mistakes/mistakes.json");
    return Json::parse(in);
  }();
  return table.at("rows");
}

std::string with_archive(std::string words, const std::string& archive) {
  const std::string mark = "{archive}";
  for (size_t at = words.find(mark); at != std::string::npos; at = words.find(mark, at + archive.size()))
    words.replace(at, mark.size(), archive);
  return words;
}

// The table's id text as a number; the C interface takes 32 bits only, so a
// row whose id is past them has no C column.
uint32_t id_of(const Json& row) { return static_cast<uint32_t>(std::stoul(row["id"].get<std::string>(), nullptr, 16)); }

class MistakesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    ASSERT_TRUE(write_mistake_archives(dir_->path()));
    // A server without the file a URL row asks for.
    server_ = new CannedHttpServer([](const CannedRequest&) {
      return CannedResponse{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"};
    });
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }

  // What the row names: a file of the fixtures, or a URL of the server.
  static std::string source(const Json& row) {
    if (row.contains("url")) return server_->url("/" + row["url"].get<std::string>());
    return (dir_->path() / row["archive"].get<std::string>()).string();
  }

  static TempDir* dir_;
  static CannedHttpServer* server_;
};
TempDir* MistakesTest::dir_ = nullptr;
CannedHttpServer* MistakesTest::server_ = nullptr;

TEST_F(MistakesTest, TheCommandAnswersEachRow) {
  for (const Json& row : rows()) {
    SCOPED_TRACE(row["name"].get<std::string>());
    const std::string archive = source(row);
    const std::string op = row["op"];
    std::string args;
    if (op == "open") args = "ls " + kdr::testing::quoted(archive);
    if (op == "check") args = "verify --quick " + kdr::testing::quoted(archive);
    if (op == "list") args = "ls " + kdr::testing::quoted(archive) + " --namespace '" + row["namespace"].get<std::string>() + "'";
    if (op == "get" || op == "texture")
      args = (op == "get" ? "cat " : "show ") + kdr::testing::quoted(archive) + " '" + row["namespace"].get<std::string>() + "' " +
             row["id"].get<std::string>() + (op == "texture" ? " --png picture.png" : "");
    const CommandResult r = run_kdr(args, dir_->path());
    EXPECT_EQ(r.status, row["exit"].get<int>()) << r.err;
    EXPECT_THAT(r.err, HasSubstr("kdr: error: " ));
    EXPECT_THAT(r.err, HasSubstr(with_archive(row["words"], archive)));
    EXPECT_FALSE(fs::exists(dir_->path() / "picture.png"));
  }
}

// extract --images draws every picture as show --png does: a texture whose
// bytes fail the manifest stops it, and no PNG of them is left.
TEST_F(MistakesTest, ExtractingPicturesRefusesWhatShowRefuses) {
  const std::string archive = (dir_->path() / "tampered.kdr").string();
  const fs::path out = dir_->path() / "extracted";
  const CommandResult r = run_kdr("extract " + kdr::testing::quoted(archive) + " " + kdr::testing::quoted(out) + " --id 0x05000002 --images",
                                  dir_->path());
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr(archive + ": vuz/portal:0x06000001: its bytes do not match the integrity manifest"));
  EXPECT_FALSE(fs::exists(out / "vuz/portal/05000002.png"));
}

TEST_F(MistakesTest, ServeAnswersEachRow) {
  for (const Json& row : rows()) {
    SCOPED_TRACE(row["name"].get<std::string>());
    if (row["http"].is_null()) continue;
    const fs::path path = source(row);
    auto registry = serve::ArchiveRegistry::open(std::span(&path, 1));
    if (row["http"].is_string()) {
      // Refused before a request is answered: kdr serve does not start.
      ASSERT_FALSE(registry);
      EXPECT_THAT(registry.error().display(), HasSubstr(with_archive(row["words"], path.string())));
      continue;
    }
    ASSERT_TRUE(registry) << registry.error().display();
    const serve::Routes routes(**registry);
    const std::string name = path.stem().string();
    const std::string op = row["op"];
    std::string at = "/a/" + name + "/";
    std::map<std::string, std::string> query;
    if (op == "list") {
      at += "ls";
      query["namespace"] = row["namespace"];
    } else {
      at += (op == "texture" ? "png/" : "") + row["namespace"].get<std::string>() + "/" + row["id"].get<std::string>();
    }
    const Received got = received(routes.handle(FakeRequest(at, query)));
    EXPECT_EQ(got.status, row["http"].get<unsigned>()) << got.body;
    EXPECT_THAT(got.body, HasSubstr(with_archive(row["words"], name)));
  }
}

int c_status(const std::string& name) {
  static const std::map<std::string, int> statuses = {
      {"KDR_ERR_NOT_FOUND", KDR_ERR_NOT_FOUND},         {"KDR_ERR_INVALID_ARGUMENT", KDR_ERR_INVALID_ARGUMENT},
      {"KDR_ERR_INVALID_NAMESPACE", KDR_ERR_INVALID_NAMESPACE}, {"KDR_ERR_IO", KDR_ERR_IO},
      {"KDR_ERR_FORMAT", KDR_ERR_FORMAT},               {"KDR_ERR_NO_MEMORY", KDR_ERR_NO_MEMORY},
      {"KDR_ERR_UNSUPPORTED", KDR_ERR_UNSUPPORTED},     {"KDR_ERR_TOO_LARGE", KDR_ERR_TOO_LARGE}};
  return statuses.at(name);
}

TEST_F(MistakesTest, TheCInterfaceAnswersEachRow) {
  for (const Json& row : rows()) {
    SCOPED_TRACE(row["name"].get<std::string>());
    if (row["c"].is_null()) continue;
    const std::string archive = source(row);
    const std::string words = with_archive(row["words"], archive);
    const int expected = c_status(row["c"]);
    kdr_archive* handle = nullptr;
    char* error = nullptr;
    const int opened = kdr_archive_open(archive.c_str(), &handle, &error);
    if (row["op"] == "open") {
      EXPECT_EQ(opened, expected) << archive;
      EXPECT_THAT(error ? std::string(error) : "", HasSubstr(words));
      kdr_string_free(error);
      kdr_archive_close(handle);
      continue;
    }
    ASSERT_EQ(opened, KDR_OK) << (error ? error : "");
    const std::string label = row["namespace"];
    int status = KDR_OK;
    if (row["op"] == "list") {
      kdr_entry_iter* walk = nullptr;
      status = kdr_entries_begin(handle, label.c_str(), &walk);
      kdr_entries_free(walk);
    } else if (row["op"] == "get") {
      uint8_t* data = nullptr;
      size_t size = 0;
      status = kdr_archive_read(handle, label.c_str(), id_of(row), &data, &size);
      kdr_bytes_free(data);
    } else {
      uint32_t width = 0, height = 0;
      uint8_t* rgba = nullptr;
      size_t size = 0;
      status = kdr_archive_texture(handle, label.c_str(), id_of(row), &width, &height, &rgba, &size);
      kdr_bytes_free(rgba);
    }
    EXPECT_EQ(status, expected);
    EXPECT_THAT(std::string(kdr_archive_last_error(handle)), HasSubstr(words));
    kdr_archive_close(handle);
  }
}

}  // namespace
}  // namespace kdr::testing
