// The integrity manifest through the executable: convert --integrity, verify
// with and without it, ls --hash and kdr diff with its exit statuses; and the
// documents info, verify, diff and show print for scripts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kelvadorin/testing/http_fetch.hpp"
#include "kelvadorin/testing/kdr_command.hpp"
#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/testing/served_kdr.hpp"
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

  // The namespace and file id of the first entry of `archive` stored raw.
  static std::pair<std::string, std::string> first_raw_entry(const std::string& archive) {
    auto ls = kdr("ls --json " + quoted(path(archive)));
    for (const auto& row : nlohmann::json::parse(ls.out))
      // A game record's: the manifest, stored raw too, is no entry it vouches for.
      if (row["storage"] == "raw" && row["size"].get<uint32_t>() != 0 && row["namespace"] != "kelvadorin/core")
        return {row["namespace"].get<std::string>(), row["file_id"].get<std::string>()};
    ADD_FAILURE() << "no raw entry";
    return {};
  }

  // A copy of `archive` with one byte of the payload of first_raw_entry flipped.
  static fs::path with_flipped_raw_byte(const std::string& archive, const std::string& name) {
    const auto [label, id] = first_raw_entry(archive);
    auto cat = kdr("cat " + quoted(path(archive)) + " " + label + " " + id);
    std::string bytes = read_file(path(archive));
    const size_t at = bytes.find(cat.out);  // the payload, stored as it is
    EXPECT_NE(at, std::string::npos);
    bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
    write_file(path(name), bytes);
    return path(name);
  }

  static std::unique_ptr<testing::TempDir> dir_;
};

std::unique_ptr<testing::TempDir> IntegrityCliTest::dir_;

TEST_F(IntegrityCliTest, TheManifestAndItsPageMapAreTwoMoreCoreEntriesWrittenUnlessRefused) {
  auto plain = testing::archive_keys(path("plain.kdr"), dir_->path());
  auto checked = testing::archive_keys(path("checked.kdr"), dir_->path());
  EXPECT_FALSE(plain.contains({"kelvadorin/core", 0x494E5432}));
  EXPECT_FALSE(plain.contains({"kelvadorin/core", 0x494E5850}));
  plain.insert({"kelvadorin/core", 0x494E5432});
  plain.insert({"kelvadorin/core", 0x494E5850});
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
    EXPECT_EQ(testing::archive_keys(path("shard.kdr"), dir_->path()).contains({"kelvadorin/core", 0x494E5432}),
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
  EXPECT_EQ(doc["failures"][0]["reasons"][0]["code"], "hash-mismatch");
  // The quick check reads no payload, so it cannot see the flipped byte.
  EXPECT_EQ(kdr("verify --quick " + quoted(path("bad-checked.kdr"))).status, 0);
}

TEST_F(IntegrityCliTest, EveryWholeReadIsCheckedAgainstTheManifest) {
  const fs::path bad = with_flipped_raw_byte("checked.kdr", "flipped.kdr");
  const auto [label, id] = first_raw_entry("checked.kdr");
  const std::string key = fmt::format("{}:0x{}", label, id.substr(2));
  std::string why;
  auto server = testing::ServedKdr::start(KDR_BINARY, {bad.string(), "--quiet"}, dir_->path(), why);
  ASSERT_NE(server, nullptr) << why;
  // The manifest's hash is the one ls --hash lists for the good archive.
  const auto listed = nlohmann::json::parse(kdr("ls --hash --json " + quoted(path("checked.kdr"))).out);
  std::string manifest_hash;
  for (const auto& row : listed)
    if (row["namespace"] == label && row["file_id"] == id) manifest_hash = row["xxh3_64"].get<std::string>();
  ASSERT_EQ(manifest_hash.size(), 16u);
  const std::string mismatch = key + ": its bytes do not match the integrity manifest: they hash to ";
  const std::string lists = ", the manifest lists " + manifest_hash;

  for (const std::string& archive : {quoted(bad), server->url("/a/flipped/file")}) {
    SCOPED_TRACE(archive);
    fs::remove_all(path("out"));
    fs::create_directories(path("out"));
    const std::string out = quoted(path("out") / "entry.bin");
    for (const std::string& command :
         {"cat " + archive + " " + label + " " + id + " -o " + out, "cat " + archive + " " + label + " " + id,
          "show " + archive + " " + label + " " + id, "extract " + archive + " " + quoted(path("out") / "x")}) {
      auto r = kdr(command);
      EXPECT_EQ(r.status, 1) << command;
      EXPECT_THAT(r.err, HasSubstr(mismatch)) << command;
      EXPECT_THAT(r.err, HasSubstr(lists)) << command;
    }
    // Nothing of the bad entry is put in place.
    EXPECT_FALSE(fs::exists(path("out") / "entry.bin"));
    EXPECT_FALSE(fs::exists(path("out") / "x" / "manifest.json"));
    // The stored bytes stay to be had, for a look at the damage.
    auto stored = kdr("cat --no-verify " + archive + " " + label + " " + id);
    EXPECT_EQ(stored.status, 0) << stored.err;
    EXPECT_NE(stored.out, kdr("cat " + quoted(path("checked.kdr")) + " " + label + " " + id).out);
  }
  // Served, the entry is never sent under an entity tag claiming the manifest's hash.
  for (const std::string& asked : {"/a/flipped/" + label + "/" + id, "/a/flipped/show/" + label + "/" + id}) {
    auto r = testing::http_fetch(server->url(asked));
    EXPECT_EQ(r.status, 500) << asked;
    EXPECT_THAT(r.body, HasSubstr(mismatch)) << asked;
  }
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

// A listed hash is the payload's: a byte flipped after writing shows, though
// the manifest still vouches for the old bytes.
TEST_F(IntegrityCliTest, ListedHashesAreThoseOfThePayloads) {
  auto hashes = [&](const fs::path& archive) {
    std::map<std::string, std::string> out;
    for (const auto& row : nlohmann::json::parse(kdr("ls --hash --json " + quoted(archive)).out))
      if (row["file_id"] != "0x494E5432" && row["file_id"] != "0x494E5850")
        out[row["namespace"].get<std::string>() + row["file_id"].get<std::string>()] = row["xxh3_64"];
    return out;
  };
  const auto plain = hashes(path("plain.kdr"));
  EXPECT_FALSE(plain.empty());
  EXPECT_EQ(hashes(path("checked.kdr")), plain);
  const auto flipped = hashes(with_flipped_raw_byte("checked.kdr", "ls-flipped.kdr"));
  ASSERT_EQ(flipped.size(), plain.size());
  size_t differing = 0;
  for (const auto& [key, hash] : flipped) differing += plain.at(key) != hash;
  EXPECT_EQ(differing, 1u);
}

// A copy of `archive` with its index records changed by `edit`, given each
// record's namespace label and its 60 bytes.
fs::path with_edited_index(const fs::path& archive, const fs::path& copy,
                           const std::function<bool(std::string_view label, char* record)>& edit) {
  std::string bytes = read_file(archive);
  uint64_t index = 0;
  uint32_t count = 0;
  std::memcpy(&index, bytes.data() + 12, 8);
  std::memcpy(&count, bytes.data() + 8, 4);
  for (uint32_t i = 0; i < count; ++i) {
    char* record = bytes.data() + index + 60 * uint64_t{i};
    if (edit(std::string_view(record, 32).substr(0, std::string_view(record, 32).find('\0')), record)) break;
  }
  write_file(copy, bytes);
  return copy;
}

TEST_F(IntegrityCliTest, DiffExitsLikeDiff) {
  struct Case {
    std::string args;
    int status;
    std::string out;
    std::string err = "";
  } cases[] = {
      {quoted(path("checked.kdr")) + " " + quoted(path("raw.kdr")), 0,
       "(compared by integrity manifests, no payload read; --read hashes the payloads)"},
      {quoted(path("plain.kdr")) + " " + quoted(path("raw.kdr")), 0,
       "0 added, 0 removed, 0 changed, 205 unchanged (compared by the old archive's payloads and the new one's "
       "integrity manifest)\n"},
      {quoted(path("plain.kdr")) + " " + quoted(path("bad-diff.kdr")), 1,
       "0 added, 0 removed, 1 changed, 204 unchanged (compared by hashing the payloads)\n"},
      {quoted(path("checked.kdr")) + " " + quoted(path("bad-diff.kdr")), 1, "~ "},
      {quoted(path("checked.kdr")) + " " + quoted(path("missing.kdr")), 2, "",
       "kdr: error: new archive: cannot open " + path("missing.kdr").string() + ": no such file\n"},
      {quoted(path("world/client_portal.dat")) + " " + quoted(path("checked.kdr")), 2, "",
       "kdr: error: old archive: " + path("world/client_portal.dat").string() + " looks like a game container file"},
      {quoted(path("checked.kdr")) + " " + quoted(path("a")), 2, "",
       "kdr: error: new archive: " + path("a").string() + ": Invalid magic for format: KDR\n"},
      // Manifests vouch for the bytes written, not for a byte flipped since.
      {quoted(path("checked.kdr")) + " " + quoted(path("flipped-checked.kdr")), 0, "(compared by integrity manifests"},
      {"--read " + quoted(path("checked.kdr")) + " " + quoted(path("flipped-checked.kdr")), 1,
       "0 added, 0 removed, 1 changed, 204 unchanged (compared by hashing the payloads)\n"},
      {"--namespace vuz/portl " + quoted(path("plain.kdr")) + " " + quoted(path("raw.kdr")), 2, "",
       "kdr: error: namespace 'vuz/portl' is not in " + path("plain.kdr").string() + " or " +
           path("raw.kdr").string() + "; they hold kelvadorin/core, vuz/cell, vuz/portal\n"},
      {quoted(path("plain.kdr")) + " " + quoted(path("unsorted.kdr")), 2, "", "kdr verify rejects this archive\n"},
  };
  with_flipped_raw_byte("plain.kdr", "bad-diff.kdr");
  with_flipped_raw_byte("checked.kdr", "flipped-checked.kdr");
  write_file(path("a"), std::string(64, 'x'));
  // Two records of one namespace swapped.
  std::string previous;
  with_edited_index(path("plain.kdr"), path("unsorted.kdr"), [&](std::string_view label, char* record) {
    if (label != previous) {
      previous = label;
      return false;
    }
    std::swap_ranges(record - 60, record, record);
    return true;
  });
  for (const auto& c : cases) {
    auto r = kdr("diff " + c.args);
    EXPECT_EQ(r.status, c.status) << c.args << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.out)) << c.args;
    EXPECT_THAT(r.err, HasSubstr(c.err)) << c.args;
  }
  auto r = kdr("diff --json " + quoted(path("checked.kdr")) + " " + quoted(path("bad-diff.kdr")));
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["identical"], false);
  EXPECT_EQ(doc["total"]["changed"], 1);
  EXPECT_EQ(doc["entries"][0]["bytes_changed"], true);
  EXPECT_EQ(doc["compared_by"], nlohmann::json::parse(R"({"old": "integrity manifest", "new": "payloads"})"));
}

// Standard output failing is trouble, never "different".
TEST_F(IntegrityCliTest, DiffTellsAFullStandardOutputFromADifference) {
  for (const std::string flags : {"", "--json "}) {
    auto r = testing::run_command("{ " + std::string(KDR_BINARY) + " diff " + flags + quoted(path("plain.kdr")) + " " +
                                      quoted(path("raw.kdr")) + " >/dev/full; }",
                                  dir_->path());
    EXPECT_EQ(r.status, 2) << flags;
    EXPECT_EQ(r.err, "kdr: error: cannot write to standard output: No space left on device (os error 28)\n") << flags;
  }
}

// An entry under the manifest's key with another type id is no manifest:
// nothing takes its word for the other entries.
TEST_F(IntegrityCliTest, AManifestUnderAnotherTypeIdIsRefused) {
  const fs::path other = with_edited_index(path("checked.kdr"), path("other-type.kdr"), [](std::string_view label, char* record) {
    uint32_t id = 0;
    std::memcpy(&id, record + 32, 4);
    if (label != "kelvadorin/core" || id != 0x494E5432) return false;
    const uint32_t type_id = 0x0F;
    std::memcpy(record + 36, &type_id, 4);
    return true;
  });
  const std::string problem = "the integrity manifest is stored under type id 0x0000000F, not 0xFFFFFF04";
  struct Case {
    std::string args;
    int status;
  } cases[] = {
      {"verify " + quoted(other), 1},
      {"diff " + quoted(path("checked.kdr")) + " " + quoted(other), 2},
      {"shard " + quoted(other) + " -o " + quoted(path("other-shard.kdr")), 1},
  };
  for (const auto& c : cases) {
    auto r = kdr(c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_THAT(r.err, HasSubstr(problem)) << c.args;
  }
  EXPECT_FALSE(fs::exists(path("other-shard.kdr")));
}

// Every document a script reads says which it is and in which shape, at
// its very top.
TEST_F(IntegrityCliTest, DocumentsSayWhichDocumentTheyAre) {
  const std::string archive = quoted(path("checked.kdr"));
  struct Case {
    std::string args;
    std::string format;
    unsigned version;
  } cases[] = {
      {"info --json " + archive, "kdr-info", 2},
      {"verify --json " + archive, "kdr-verify", 2},
      {"diff --json " + archive + " " + archive, "kdr-diff", 1},
      {"diff --json --stat " + archive + " " + archive, "kdr-diff", 1},
      {"show " + archive + " vuz/portal 0x0E00000E", "kdr-show", 2},
  };
  for (const auto& c : cases) {
    auto r = kdr(c.args);
    EXPECT_EQ(r.status, 0) << c.args << ": " << r.err;
    const auto doc = nlohmann::ordered_json::parse(r.out);
    ASSERT_GE(doc.size(), 2u) << c.args;
    EXPECT_EQ(doc.begin().key(), "format") << c.args;
    EXPECT_EQ(std::next(doc.begin()).key(), "version") << c.args;
    EXPECT_EQ(doc["format"], c.format) << c.args;
    EXPECT_EQ(doc["version"], c.version) << c.args;
  }
  // show puts the record beside its key: a record's own keys (a texture's
  // "format") never meet the document's. It names no archive, so that kdr
  // serve answers with the same document wherever the file lies.
  const auto shown = nlohmann::json::parse(kdr("show " + archive + " vuz/portal 0x0E00000E").out);
  EXPECT_EQ(shown["namespace"], "vuz/portal");
  EXPECT_EQ(shown["file_id"], "0x0E00000E");
  EXPECT_EQ(shown["kind"], "table");
  EXPECT_EQ(shown["record"]["id"], "0x0E00000E");
  // The header's version is the archive's, apart from the document's.
  const auto info = nlohmann::json::parse(kdr("info --json " + archive).out);
  EXPECT_THAT(kdr("info " + archive).out,
              HasSubstr(fmt::format("\nversion        {}\n", info["archive_version"].get<unsigned>())));
}

// A script reading standard output learns why there is no report.
TEST_F(IntegrityCliTest, AnArchiveThatCannotBeOpenedGivesAnErrorDocument) {
  const std::string missing = path("missing.kdr").string();
  const std::string message = "cannot open " + missing + ": no such file";
  struct Case {
    std::string args;
    int status;
    std::string format;
    std::string error;  // its start
  } cases[] = {
      {"info --json " + quoted(path("missing.kdr")), 1, "kdr-info", message},
      {"verify --json " + quoted(path("missing.kdr")), 1, "kdr-verify", message},
      {"diff --json " + quoted(path("checked.kdr")) + " " + quoted(path("missing.kdr")), 2, "kdr-diff", "new archive: " + message},
  };
  for (const auto& c : cases) {
    auto r = kdr(c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    const auto doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["format"], c.format) << c.args;
    EXPECT_THAT(doc["error"].get<std::string>(), StartsWith(c.error)) << c.args;
    // The same message as on standard error.
    EXPECT_EQ(r.err, "kdr: error: " + doc["error"].get<std::string>() + "\n") << c.args;
  }
  EXPECT_EQ(nlohmann::json::parse(kdr("verify --json " + quoted(path("missing.kdr"))).out)["archive"], missing);
}

// Each failing entry is its position, its key and coded reasons, which
// agree with the prose and with the listing.
TEST_F(IntegrityCliTest, VerifyJsonReportsFailuresAsKeysAndCodes) {
  const fs::path outside = with_edited_index(path("plain.kdr"), path("outside.kdr"), [](std::string_view, char* record) {
    const uint64_t offset = 10;
    std::memcpy(record + 40, &offset, 8);
    return true;
  });
  std::string previous;
  const fs::path unsorted = with_edited_index(path("plain.kdr"), path("verify-unsorted.kdr"),
                                              [&](std::string_view label, char* record) {
                                                if (label != previous) {
                                                  previous = label;
                                                  return false;
                                                }
                                                std::swap_ranges(record - 60, record, record);
                                                return true;
                                              });
  struct Case {
    fs::path archive;
    std::string code;
  } cases[] = {
      {with_flipped_raw_byte("checked.kdr", "verify-flipped.kdr"), "hash-mismatch"},
      {outside, "payload-range"},
      {unsorted, "index-order"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive.filename().string());
    auto r = kdr("verify --json " + quoted(c.archive));
    EXPECT_EQ(r.status, 1);
    const auto doc = nlohmann::json::parse(r.out);
    ASSERT_GE(doc["failures"].size(), 1u);
    const std::string prose = kdr("verify " + quoted(c.archive)).err;
    const auto listed = nlohmann::json::parse(kdr("ls --json " + quoted(c.archive)).out);
    std::vector<std::string> codes;
    for (const auto& failure : doc["failures"]) {
      for (const auto& reason : failure["reasons"]) {
        codes.push_back(reason["code"]);
        EXPECT_THAT(prose, HasSubstr(reason["text"].get<std::string>()));
      }
      const auto& row = listed.at(failure["index"].get<size_t>());
      EXPECT_EQ(failure["namespace"], row["namespace"]);
      EXPECT_EQ(failure["file_id"], row["file_id"]);
      EXPECT_EQ(failure["manifest_record"], nullptr);
    }
    EXPECT_THAT(codes, ::testing::Contains(c.code));
  }
}

// info tells whether there is a manifest; info's and verify's totals count
// different things and are named apart.
TEST_F(IntegrityCliTest, InfoAndVerifyNameWhatTheyCount) {
  for (auto [name, manifest] : {std::pair{"plain.kdr", false}, {"checked.kdr", true}}) {
    SCOPED_TRACE(name);
    auto text = kdr("info " + quoted(path(name)));
    EXPECT_THAT(text.out, HasSubstr(manifest ? "\nintegrity      manifest present\n" : "\nintegrity      no manifest\n"));
    const auto info = nlohmann::json::parse(kdr("info --json " + quoted(path(name))).out);
    EXPECT_EQ(info["integrity_manifest"], manifest);
    // info's resource bytes are the game records' sizes; verify reads back
    // every entry, the core assets too.
    auto verify = kdr("verify " + quoted(path(name)));
    const auto report = nlohmann::json::parse(kdr("verify --json " + quoted(path(name))).out);
    EXPECT_FALSE(report.contains("resource_bytes"));
    EXPECT_EQ(report["bytes_read_back"].get<uint64_t>(),
              info["resource_bytes"].get<uint64_t>() + info["core_bytes"].get<uint64_t>());
    EXPECT_THAT(verify.out, HasSubstr(fmt::format(", {} bytes read back and verified",
                                                  report["bytes_read_back"].get<uint64_t>())));
  }
}

}  // namespace
}  // namespace kdr
