// Patches and partial files are untrusted input: one table of crafted ones,
// each ending in a refusal or in fetching again, never in a result other
// than the source, and never in an allocation sized by what the input claims.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/dat/file_type/integrity_manifest.hpp"
#include "kelvadorin/testing/allocation_probe.hpp"
#include "kelvadorin/testing/archive_builder.hpp"
#include "kelvadorin/testing/nginx_server.hpp"
#include "kelvadorin/testing/rng.hpp"
#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/testing/temp_dir.hpp"
#include "kelvadorin/tools/patch/make_patch.hpp"
#include "kelvadorin/tools/sync/open_sync_source.hpp"
#include "kelvadorin/tools/sync/sync_archive.hpp"
#include "kelvadorin/tools/sync/sync_partial.hpp"

namespace kdr {
namespace {

using testing::read_file;
using testing::write_file;

// No row may allocate more than this at once: every input here is a few
// hundred KiB, whatever it claims.
constexpr size_t kMostAllocation = size_t{16} << 20;

// Picks words from a fixed list with an Rng seeded by seed, so the same size and seed always give
// the same bytes. It appends until the text reaches at least size, then truncates to exactly size.
Bytes words(size_t size, uint64_t seed) {
  testing::Rng rng{seed};
  static constexpr std::string_view kWords[] = {"gate", "ward", "stone", "river", "torch", "north"};
  std::string out;
  while (out.size() < size) out += std::string(kWords[rng.below(std::size(kWords))]) + " ";
  out.resize(size);
  return to_bytes(out);
}

// Thirty records, record i with 4000 + 97·i bytes. In the newer release, the records with i
// divisible by 3 (ten of them) get byte 10 replaced and 300 more bytes appended, which changes
// their stored length.
std::vector<testing::Resource> release(bool newer) {
  std::vector<testing::Resource> out;
  for (uint32_t i = 0; i < 30; ++i) {
    Bytes data = words(4000 + 97 * i, i);
    // The newer release changes a third of the records, growing them.
    if (newer && i % 3 == 0) {
      data[10] = std::byte{'X'};
      const Bytes more = words(300, 1000 + i);
      data.insert(data.end(), more.begin(), more.end());
    }
    out.push_back({"vuz/portal", 0x0A000000 + i, 0x0A, std::move(data)});
  }
  return out;
}

KdrEntry entry_of(const std::filesystem::path& archive, uint32_t file_id) {
  auto reader = KdrReader::open(archive);
  EXPECT_TRUE(reader);
  auto e = reader->find_entry_in_namespace("vuz/portal", file_id);
  EXPECT_TRUE(e);
  return *e;
}

void flip(const std::filesystem::path& file, uint64_t at) {
  std::string bytes = read_file(file);
  // Toggling bit 0x20 of one byte is enough to damage a stored payload while keeping the file's
  // size.
  bytes[at] ^= 0x20;
  write_file(file, bytes);
}

// A partial file as the sync writes one: its head, then pieces.
struct PartialFile {
  std::string bytes;
  // The head is the magic, then the key's length as four little-endian bytes, then the key itself.
  explicit PartialFile(const std::string& key) {
    bytes = "KDRSYNC1";
    put32(static_cast<uint32_t>(key.size()));
    bytes += key;
  }
  void put32(uint32_t v) {
    // Least significant byte first.
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>(v >> (8 * i));
  }
  void put64(uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes += static_cast<char>(v >> (8 * i));
  }
  // A piece whose own hash matches its bytes, whatever they are; `claimed`
  // overrides the length its header states.
  PartialFile& piece(uint64_t offset, const std::string& data, std::optional<uint64_t> claimed = std::nullopt) {
    put64(offset);
    put64(claimed.value_or(data.size()));
    put64(integrity_hash(to_bytes(data)));
    bytes += data;
    return *this;
  }
};

class SyncBadInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "old.kdr", std::string(as_chars(testing::build_archive_with_manifest(release(false)))));
    write_file(dir_ / "new.kdr", std::string(as_chars(testing::build_archive_with_manifest(release(true)))));
    std::filesystem::create_directories(dir_ / "www");
    std::filesystem::copy_file(dir_ / "new.kdr", dir_ / "www" / "new.kdr");
    // Builds a patch that turns old.kdr into new.kdr; requiring at least one delta makes the patch
    // rows go through delta bases.
    auto patch = write_archive_patch({dir_ / "old.kdr", dir_ / "new.kdr", dir_ / "patch.kdr"});
    ASSERT_TRUE(patch) << patch.error().display();
    ASSERT_GT(patch->deltas, 0u);
  }
  testing::TempDir dir_;
};

TEST_F(SyncBadInputTest, EachEndsInARefusalOrAFetchNeverInAnotherResult) {
  std::string why;
  auto nginx = testing::NginxServer::start(dir_ / "www", dir_ / "nginx", why);
  ASSERT_TRUE(nginx) << why;
  // The sync is run against new.kdr served over HTTP.
  const std::string url = nginx->url("new.kdr");
  // The key under which the sync keeps pieces of the served file.
  std::string key;
  {
    auto opened = open_sync_source(url, {});
    ASSERT_TRUE(opened) << opened.error().display();
    ASSERT_TRUE((*opened)->check_target({}));
    // The key joins the source's resume key and the manifest hash in 16 hex digits, so the crafted
    // partial files match the served file and are not dropped as belonging to another one.
    key = fmt::format("{}\n{:016x}", (*opened)->resume_key(), (*opened)->layout().manifest_hash);
  }
  const std::string newer = read_file(dir_ / "new.kdr");
  // Record 0 is one of the records the newer release changed.
  const KdrEntry changed = entry_of(dir_ / "new.kdr", 0x0A000000);
  const KdrEntry manifest = [&] {
    auto reader = KdrReader::open(dir_ / "new.kdr");
    return *reader->find_entry_in_namespace(CORE_NAMESPACE, IntegrityManifest::FILE_ID);
  }();

  struct Row {
    const char* name;
    std::string source;
    // Prepares the target folder: the target and its partial file.
    std::function<void(const std::filesystem::path& target)> prepare;
    std::string refusal;  // empty: the sync succeeds and the target is NEW
  };
  const std::vector<Row> rows = {
      {"a kept manifest piece changed, its own hash made to match", url,
       [&](const auto& target) {
         std::string piece = newer.substr(manifest.offset, manifest.comp_size);
         // One bit is changed inside the manifest's piece; only the manifest read at open can
         // catch it, and the sync must still end with the new bytes.
         piece[piece.size() / 2] ^= 0x01;
         write_file(SyncPartial::path_for(target), PartialFile(key).piece(manifest.offset, piece).bytes);
       },
       ""},
      {"a kept piece of another version under the same key", url,
       [&](const auto& target) {
         std::string piece = read_file(dir_ / "old.kdr").substr(changed.offset, changed.comp_size);
         // The old record's bytes are padded with spaces to the new stored length, so the length
         // check passes and only the manifest hash can tell them apart.
         piece.resize(changed.comp_size, ' ');
         write_file(SyncPartial::path_for(target), PartialFile(key).piece(changed.offset, piece).bytes);
       },
       ""},
      {"a piece header claiming 5 GiB", url,
       [&](const auto& target) {
         // The header states 5 GiB but only 64 bytes follow; the allocation limit shows that the
         // stated length is not used to size a buffer.
         write_file(SyncPartial::path_for(target),
                    PartialFile(key).piece(changed.offset, newer.substr(changed.offset, 64), uint64_t{5} << 30).bytes);
       },
       ""},
      {"a piece longer than any slot of the source", url,
       [&](const auto& target) {
         write_file(SyncPartial::path_for(target),
                    PartialFile(key).piece(changed.offset, std::string(newer.size(), 'k')).bytes);
       },
       ""},
      {"a patch whose delta's base is damaged in the target", (dir_ / "patch.kdr").string(),
       [&](const auto& target) {
         std::filesystem::copy_file(dir_ / "old.kdr", target, std::filesystem::copy_options::overwrite_existing);
         const KdrEntry base = entry_of(target, 0x0A000000);
         // Damages the middle of record 0 in the old archive, which the patch needs as a delta
         // base.
         flip(target, base.offset + base.comp_size / 2);
       },
       "which no local archive holds intact"},
      {"a patch for another archive", (dir_ / "patch.kdr").string(),
       [&](const auto& target) {
         // Holds a single record, so it is not the archive the patch was made from.
         write_file(target, std::string(as_chars(testing::build_archive_with_manifest({release(false)[1]}))));
       },
       "is not the archive this patch was made for"},
      {"a patch with its patch entry damaged", (dir_ / "damaged-patch.kdr").string(),
       [&](const auto& target) {
         std::filesystem::copy_file(dir_ / "old.kdr", target, std::filesystem::copy_options::overwrite_existing);
         std::filesystem::copy_file(dir_ / "patch.kdr", dir_ / "damaged-patch.kdr",
                                    std::filesystem::copy_options::overwrite_existing);
         auto reader = KdrReader::open(dir_ / "patch.kdr");
         const KdrEntry e = *reader->find_entry_in_namespace(CORE_NAMESPACE, 0x50415443);
         // Damages a byte near the end of that entry's stored bytes in a copy of the patch.
         flip(dir_ / "damaged-patch.kdr", e.offset + e.comp_size - 3);
       },
       "damaged-patch.kdr: kelvadorin/core:0x50415443: its bytes do not match the integrity manifest"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto target = dir_ / "t" / "target.kdr";
    std::filesystem::remove_all(dir_ / "t");
    std::filesystem::create_directories(dir_ / "t");
    row.prepare(target);
    // A target that exists before the run must come out unchanged when the sync is refused.
    const std::string before = std::filesystem::exists(target) ? read_file(target) : "";
    // Each row runs as a dry run first and then for real; both must succeed or be refused in the
    // same way.
    for (const bool dry : {true, false}) {
      SCOPED_TRACE(dry ? "dry run" : "run");
      ToolResult<SyncResult> r;
      size_t largest = 0;
      {
        // The probe's scope covers only the sync call, so setup and checks do not count toward the
        // largest allocation.
        testing::AllocationProbe probe;
        r = sync_archive({.source = row.source, .target = target, .dry_run = dry});
        largest = probe.largest();
      }
      EXPECT_LE(largest, kMostAllocation);
      if (row.refusal.empty()) {
        ASSERT_TRUE(r) << r.error().display();
      } else {
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().display().find(row.refusal), std::string::npos) << r.error().display();
      }
    }
    // After both runs, a successful row must leave exactly the served file in the target.
    if (row.refusal.empty()) {
      EXPECT_TRUE(read_file(target) == newer);
    } else if (!before.empty()) {
      EXPECT_TRUE(read_file(target) == before);
    }
  }
}

}  // namespace
}  // namespace kdr
