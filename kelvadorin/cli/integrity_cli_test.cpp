// The integrity manifest through the executable: convert --integrity, verify
// with and without it, ls --hash and kdr diff with its exit statuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "kelvadorin/testing/kdr_command.hpp"
#include "kelvadorin/testing/temp_dir.hpp"

namespace kdr {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::quoted;
using testing::read_file;
using testing::run_kdr;
using testing::write_file;

class IntegrityCliTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<testing::TempDir>();
    ASSERT_EQ(testing::run_sample_world(quoted(*dir_ / "world"), dir_->path()).status, 0);
    for (auto [name, flags] : {std::pair{"plain.kdr", " --no-integrity"}, {"checked.kdr", ""},
                               {"asked.kdr", " --integrity"}, {"raw.kdr", " --integrity --no-compress"}}) {
      auto r = kdr("convert -q --portal " + quoted(*dir_ / "world" / "client_portal.dat") + " --cell " +
                   quoted(*dir_ / "world" / "client_cell_1.dat") + flags + " -o " + quoted(*dir_ / name));
      ASSERT_EQ(r.status, 0) << r.err;
    }
  }
  static void TearDownTestSuite() { dir_.reset(); }
  static testing::CommandResult kdr(const std::string& args) { return run_kdr(args, dir_->path()); }
  static fs::path path(std::string_view name) { return *dir_ / name; }

  // A copy of `archive` with one byte of the raw payload of `key` flipped.
  static fs::path with_flipped_raw_byte(const std::string& archive, const std::string& name) {
    auto ls = kdr("ls --json " + quoted(path(archive)));
    for (const auto& row : nlohmann::json::parse(ls.out)) {
      if (row["storage"] != "raw" || row["size"].get<uint32_t>() == 0) continue;
      auto cat = kdr("cat " + quoted(path(archive)) + " " + row["namespace"].get<std::string>() + " " +
                     row["file_id"].get<std::string>());
      std::string bytes = read_file(path(archive));
      const size_t at = bytes.find(cat.out);  // the payload, stored as it is
      EXPECT_NE(at, std::string::npos);
      bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
      write_file(path(name), bytes);
      return path(name);
    }
    ADD_FAILURE() << "no raw entry";
    return {};
  }

  static std::unique_ptr<testing::TempDir> dir_;
};

std::unique_ptr<testing::TempDir> IntegrityCliTest::dir_;

TEST_F(IntegrityCliTest, TheManifestIsOneMoreCoreEntryWrittenUnlessRefused) {
  auto plain = testing::archive_keys(path("plain.kdr"), dir_->path());
  auto checked = testing::archive_keys(path("checked.kdr"), dir_->path());
  EXPECT_FALSE(plain.contains({"kelvadorin/core", 0x494E5447}));
  plain.insert({"kelvadorin/core", 0x494E5447});
  EXPECT_EQ(plain, checked);
  // --integrity still says what is now the default.
  EXPECT_TRUE(read_file(path("checked.kdr")) == read_file(path("asked.kdr")));
  // Asking for both is a usage error.
  EXPECT_EQ(kdr("convert -q --portal " + quoted(*dir_ / "world" / "client_portal.dat") +
                " --integrity --no-integrity -o " + quoted(path("both.kdr")))
                .status,
            2);
  // A shard gets one by default too, and none with --no-integrity from an archive that has none.
  for (auto [flags, manifest] : {std::pair{"", true}, {" --integrity", true}, {" --no-integrity", false}}) {
    auto r = kdr("shard -q " + quoted(path("plain.kdr")) + flags + " -o " + quoted(path("shard.kdr")));
    ASSERT_EQ(r.status, 0) << flags << ": " << r.err;
    EXPECT_EQ(testing::archive_keys(path("shard.kdr"), dir_->path()).contains({"kelvadorin/core", 0x494E5447}),
              manifest)
        << flags;
  }
}

TEST_F(IntegrityCliTest, VerifyCatchesAFlippedRawByteOnlyWithAManifest) {
  auto r = kdr("verify " + quoted(with_flipped_raw_byte("checked.kdr", "bad-checked.kdr")));
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("its bytes do not match the integrity manifest's hash"));
  EXPECT_THAT(r.err, HasSubstr("kdr: 1 of "));

  r = kdr("verify " + quoted(with_flipped_raw_byte("plain.kdr", "bad-plain.kdr")));
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("note: no integrity manifest: damage inside any entry, raw or compressed, may go "
                               "undetected; convert the inputs again with kdr convert, which writes one unless "
                               "--no-integrity is given\n"));
  // The quick check claims no manifest it does not have.
  r = kdr("verify --quick " + quoted(path("plain.kdr")));
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, Not(HasSubstr("against the integrity manifest")));
  EXPECT_THAT(r.out, HasSubstr("checked without reading payloads\nnote: no integrity manifest"));
  r = kdr("verify --quick " + quoted(path("checked.kdr")));
  EXPECT_THAT(r.out, HasSubstr("checked against the integrity manifest without reading payloads\n"));

  r = kdr("verify --json " + quoted(path("bad-checked.kdr")));
  EXPECT_EQ(r.status, 1);
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["failed_entries"], 1);
  EXPECT_EQ(doc["integrity_manifest"], true);
  EXPECT_THAT(doc["failures"][0]["reasons"][0].get<std::string>(), HasSubstr("hash"));
  // The quick check reads no payload, so it cannot see the flipped byte.
  EXPECT_EQ(kdr("verify --quick " + quoted(path("bad-checked.kdr"))).status, 0);
}

TEST_F(IntegrityCliTest, VerifyWarnsOfBytesAfterTheIndexWithoutFailing) {
  write_file(path("tail.kdr"), read_file(path("checked.kdr")) + "tail");
  auto r = kdr("verify " + quoted(path("tail.kdr")));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, StartsWith("kdr: warning: 4 bytes follow the index"));
  r = kdr("verify --json " + quoted(path("tail.kdr")));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(nlohmann::json::parse(r.out)["warnings"][0].get<std::string>(), HasSubstr("4 bytes follow the index"));
}

TEST_F(IntegrityCliTest, ListedHashesAgreeWhetherTheyComeFromTheManifestOrThePayload) {
  auto hashes = [&](const std::string& archive) {
    std::map<std::string, std::string> out;
    for (const auto& row : nlohmann::json::parse(kdr("ls --hash --json " + quoted(path(archive))).out))
      if (row["file_id"] != "0x494E5447")
        out[row["namespace"].get<std::string>() + row["file_id"].get<std::string>()] = row["xxh3_64"];
    return out;
  };
  EXPECT_EQ(hashes("checked.kdr"), hashes("plain.kdr"));
  EXPECT_FALSE(hashes("plain.kdr").empty());
}

TEST_F(IntegrityCliTest, DiffExitsLikeDiff) {
  struct Case {
    std::string args;
    int status;
    std::string out;
  } cases[] = {
      {quoted(path("checked.kdr")) + " " + quoted(path("raw.kdr")), 0, "(compared by integrity manifests)"},
      {quoted(path("plain.kdr")) + " " + quoted(path("raw.kdr")), 0, "0 added, 0 removed, 0 changed"},
      {quoted(path("checked.kdr")) + " " + quoted(path("bad-diff.kdr")), 1, "~ "},
      {quoted(path("checked.kdr")) + " " + quoted(path("missing.kdr")), 2, ""},
  };
  with_flipped_raw_byte("plain.kdr", "bad-diff.kdr");
  for (const auto& c : cases) {
    auto r = kdr("diff " + c.args);
    EXPECT_EQ(r.status, c.status) << c.args << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.out)) << c.args;
  }
  auto r = kdr("diff --json " + quoted(path("checked.kdr")) + " " + quoted(path("bad-diff.kdr")));
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["identical"], false);
  EXPECT_EQ(doc["total"]["changed"], 1);
  EXPECT_EQ(doc["entries"][0]["bytes_changed"], true);
}

}  // namespace
}  // namespace kdr
