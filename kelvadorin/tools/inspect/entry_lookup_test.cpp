/*
 * Tests entry_lookup's error wording and codes, plus lookups and reads through archives built in
 * memory. It also covers checking whole reads against both manifest forms, refusing a damaged or
 * disagreeing manifest, and reporting allocation failure. Several tests flip bytes in the built
 * buffer to damage one entry or the manifest before reopening it.
 */
#include "kelvadorin/tools/inspect/entry_lookup.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include <fmt/format.h>

#include "kelvadorin/testing/allocation_probe.hpp"
#include "kelvadorin/testing/archive_builder.hpp"

namespace kdr {
namespace {

TEST(EntryLookupFailureTest, NamesTheKeyAndTheArchiveExceptForAnInvalidLabel) {
  // This error's own display is the whole expected text, with neither archive nor key added.
  const DatError label = DatError::invalid_namespace("namespace label cannot be empty");
  const struct {
    DatError error;
    std::string_view label;
    uint32_t id;
    std::string_view archive;
    std::string text;
    ErrorCode code;
  } cases[] = {
      {DatError::NotFound{0x0E00000E}, "vuz/portal", 0x0E00000E, "world.kdr",
       "vuz/portal:0x0E00000E not found in world.kdr", ErrorCode::NotFound},
      {DatError::NotFound{1}, "kelvadorin/core", 1, "/a/b.kdr", "kelvadorin/core:0x00000001 not found in /a/b.kdr",
       ErrorCode::NotFound},
      {DatError::DecompressionFailed{0x06000001}, "vuz/portal", 0x06000001, "world.kdr",
       "world.kdr: vuz/portal:0x06000001: " + DatError(DatError::DecompressionFailed{0x06000001}).display(),
       ErrorCode::Corruption},
      {IoError::unexpected_eof(), "vuz/cell", 2, "w.kdr", "w.kdr: vuz/cell:0x00000002: IO error: failed to fill whole buffer",
       ErrorCode::Corruption},
      {IoError::from_errno(EIO), "vuz/cell", 2, "w.kdr",
       "w.kdr: vuz/cell:0x00000002: " + DatError(IoError::from_errno(EIO)).display(), ErrorCode::Io},
      {label, "", 1, "world.kdr", label.display(), ErrorCode::InvalidNamespace},
      {IoError::from_errno(ENOMEM), "vuz/portal", 0x06000001, "world.kdr",
       "world.kdr: vuz/portal:0x06000001: out of memory while reading it", ErrorCode::OutOfMemory},
  };
  // Each case checks the text and the code. An unexpected EOF counts as Corruption, while an EIO
  // read stays Io.
  for (const auto& c : cases) {
    const ToolError e = entry_failure(c.error, c.label, c.id, c.archive);
    EXPECT_EQ(e.display(), c.text);
    EXPECT_EQ(e.code(), c.code) << c.text;
  }
  // The OS error number survives wrapping through from_dat.
  EXPECT_EQ(entry_failure(IoError::from_errno(EIO), "vuz/cell", 2, "w.kdr").os_code(), EIO);
}

// Lookups and reads through a reader: what is there, what is not, and a
// stored payload that does not decode.
TEST(EntryLookupTest, FindsAndReadsEntriesAndWordsEachFailure) {
  // 4000 identical bytes, so both entries compress and the second can be damaged inside its zstd
  // frame.
  const Bytes record(4000, std::byte{7});
  Bytes archive = testing::build_archive({{"vuz/portal", 0x06000001, 0x06, record},
                                          {"vuz/portal", 0x06000002, 0x06, record}});
  {
    // Damage the second entry's compressed payload.
    auto reader = testing::open_archive_bytes(archive);
    ASSERT_TRUE(reader);
    // A throwaway reader gives the offset and stored size of the payload within the buffer.
    const KdrEntry damaged = *reader->find_entry_in_namespace("vuz/portal", 0x06000002);
    ASSERT_TRUE(damaged.is_zstd());
    // XORs every payload byte from the fifth on. The index is left alone, so lookups still
    // succeed.
    for (uint32_t i = 4; i < damaged.comp_size; ++i) archive[damaged.offset + i] ^= std::byte{0x5A};
  }
  // Reopened over the damaged bytes.
  auto reader = testing::open_archive_bytes(archive);
  ASSERT_TRUE(reader);

  auto found = look_up_entry(*reader, "vuz/portal", 0x06000001, "world.kdr");
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(found->size, record.size());
  auto bytes = read_record(*reader, "vuz/portal", 0x06000001, "world.kdr");
  ASSERT_TRUE(bytes) << bytes.error().display();
  EXPECT_EQ(*bytes, record);

  const struct {
    std::string_view label;
    uint32_t id;
    ErrorCode code;
    std::string text;  // the start of the message
  } failures[] = {
      {"vuz/portal", 0x06000003, ErrorCode::NotFound, "vuz/portal:0x06000003 not found in world.kdr"},
      {"vuz/cell", 0x06000001, ErrorCode::NotFound, "namespace 'vuz/cell' is not in world.kdr; it holds"},
      {"", 0x06000001, ErrorCode::InvalidNamespace, "Invalid namespace: "},
  };
  // Both functions must word each failure alike, since read_record looks the key up first.
  for (const auto& f : failures) {
    SCOPED_TRACE(f.text);
    for (const ToolError& e : {look_up_entry(*reader, f.label, f.id, "world.kdr").error(),
                               read_record(*reader, f.label, f.id, "world.kdr").error()}) {
      EXPECT_EQ(e.code(), f.code);
      // Only a prefix is compared, because the namespace message goes on to list what the archive
      // holds.
      EXPECT_EQ(e.display().substr(0, f.text.size()), f.text);
    }
  }
  // Found, but its payload does not decode: named for the archive and the key.
  ASSERT_TRUE(look_up_entry(*reader, "vuz/portal", 0x06000002, "world.kdr"));
  auto broken = read_record(*reader, "vuz/portal", 0x06000002, "world.kdr");
  ASSERT_FALSE(broken);
  // A payload that fails to decode maps to Corruption.
  EXPECT_EQ(broken.error().code(), ErrorCode::Corruption);
  EXPECT_EQ(broken.error().display().rfind("world.kdr: vuz/portal:0x06000002: ", 0), 0u) << broken.error().display();
}

// Every whole read checks the bytes against the manifest: the entry whose
// listed hash is wrong fails naming both hashes, in every way it is read.
TEST(EntryLookupTest, WholeReadsAreCheckedAgainstTheManifest) {
  const Bytes record(4000, std::byte{7}), other(300, std::byte{9});
  constexpr uint64_t kListed = 0x0123456789abcdefull;
  // Runs four combinations: each manifest form, with payloads compressed and raw.
  for (auto form : {testing::ManifestForm::First, testing::ManifestForm::Indexed})
  for (bool compress : {true, false}) {
    SCOPED_TRACE(compress ? "compressed" : "raw");
    SCOPED_TRACE(form == testing::ManifestForm::First ? "first form" : "index-order form");
    auto reader = testing::open_archive_bytes(testing::build_archive_with_manifest(
        {{"vuz/portal", 0x06000001, 0x06, record}, {"vuz/portal", 0x06000002, 0x06, other}}, compress,
        [&](std::vector<IntegrityRecord>& records) { records[1].hash = kListed; }, form));
    ASSERT_TRUE(reader);
    const KdrEntry good = *reader->find_entry_in_namespace("vuz/portal", 0x06000001);
    const KdrEntry bad = *reader->find_entry_in_namespace("vuz/portal", 0x06000002);
    // The expected text is built from the real bytes' hash, so the test does not depend on its
    // value.
    const std::string mismatch = fmt::format(
        "world.kdr: vuz/portal:0x06000002: its bytes do not match the integrity manifest: they hash to {:016x}, the "
        "manifest lists {:016x}",
        integrity_hash(other), kListed);
    // The consumer drops every piece; only the result matters.
    auto ignore = [](ByteView) -> Status { return {}; };
    const struct {
      const char* how;
      std::function<ToolResult<void>(const KdrEntry&)> read;
    } reads[] = {
        {"read_record",
         [&](const KdrEntry& e) -> ToolResult<void> {
           // Each read is reduced to ToolResult<void> so all four share one loop.
           auto r = read_record(*reader, "vuz/portal", e.file_id, "world.kdr");
           if (!r) return std::unexpected(r.error());
           return {};
         }},
        {"stream_entry", [&](const KdrEntry& e) { return stream_entry(*reader, e, "world.kdr", ignore); }},
        {"read_entry",
         [&](const KdrEntry& e) -> ToolResult<void> {
           auto r = read_entry(*reader, e, "world.kdr");
           if (!r) return std::unexpected(r.error());
           return {};
         }},
        {"read_stored",
         [&](const KdrEntry& e) -> ToolResult<void> {
           auto r = read_stored(*reader, e, "world.kdr");
           if (!r) return std::unexpected(r.error());
           return {};
         }},
    };
    for (const auto& r : reads) {
      SCOPED_TRACE(r.how);
      // The entry whose listed hash is untouched passes every read.
      EXPECT_TRUE(r.read(good));
      auto failed = r.read(bad);
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().code(), ErrorCode::Corruption);
      // All four paths must give the same message.
      EXPECT_EQ(failed.error().display(), mismatch);
    }
    // The stored bytes stay to be had when asked for as they are.
    EXPECT_TRUE(stream_entry(*reader, bad, "world.kdr", ignore, ManifestCheck::Unchecked));
  }
}

TEST(EntryLookupTest, AManifestThatCannotBeTrustedFailsEveryCheckedRead) {
  // The manifest key holds five bytes that do not read as a manifest.
  auto reader = testing::open_archive_bytes(testing::build_archive(
      {{"vuz/portal", 0x06000001, 0x06, Bytes(10, std::byte{1})},
       {std::string(CORE_NAMESPACE), IntegrityManifest::FILE_ID, IntegrityManifest::TYPE_ID, Bytes(5, std::byte{0})}}));
  ASSERT_TRUE(reader);
  // Any checked read of another entry then fails as Corruption.
  auto r = read_record(*reader, "vuz/portal", 0x06000001, "world.kdr");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::Corruption);
  EXPECT_EQ(r.error().display().rfind("world.kdr: vuz/portal:0x06000001 cannot be checked: the integrity manifest "
                                      "cannot be read: ",
                                      0),
            0u)
      << r.error().display();
  // Its own bytes are not checked against themselves: there to be looked at.
  EXPECT_TRUE(read_record(*reader, CORE_NAMESPACE, IntegrityManifest::FILE_ID, "world.kdr"));
}

// The index-order manifest is read one page at a time, so each page is
// checked against its directory record, and the directory against the index,
// before a hash from it is believed.
TEST(EntryLookupTest, AnIndexOrderManifestThatDisagreesFailsTheChecksItWouldServe) {
  const std::vector<testing::Resource> resources = {{"vuz/portal", 0x06000001, 0x06, Bytes(10, std::byte{1})},
                                                    {"vuz/portal", 0x06000002, 0x06, Bytes(20, std::byte{2})}};
  const Bytes good = testing::build_archive_with_manifest(resources, false, {}, testing::ManifestForm::Indexed);
  auto reader = testing::open_archive_bytes(good);
  ASSERT_TRUE(reader);
  // The manifest's payload offset and the index offset locate the bytes the cases change.
  const KdrEntry manifest = *reader->find_entry_in_namespace(CORE_NAMESPACE, IndexedIntegrityManifest::FILE_ID);
  const uint64_t index = reader->header().index_offset;
  // Each case changes one byte of a fresh copy of the good archive.
  auto changed = [&](uint64_t at, std::byte value) {
    Bytes b = good;
    b[at] = value;
    return b;
  };
  // Index order: the core manifest, then the two portal entries.
  const struct {
    const char* what;
    Bytes archive;
    std::string message;
  } cases[] = {
      {"a hash of another entry of the page flipped", changed(manifest.offset + 16, std::byte{0x5A}),
       "the integrity manifest is damaged at page 0 (index records 0 to 2): its hashes do not hash as its directory says"},
      {"an index record's type id the manifest did not vouch for", changed(index + 2 * KDR_ENTRY_SIZE + 36, std::byte{0x07}),
       "the integrity manifest does not match the index at page 0 (index records 0 to 2): the records it vouches for differ"},
      {"a footer counting other entries", changed(manifest.offset + manifest.size - 20, std::byte{9}),
       "the integrity manifest cannot be read: indexed integrity manifest: it lists 9 entries, the index holds 3 at position 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto damaged = testing::open_archive_bytes(c.archive);
    ASSERT_TRUE(damaged);
    // Page 0 spans all three index records, so the other entry's read fails in every case.
    auto r = read_record(*damaged, "vuz/portal", 0x06000001, "world.kdr");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::Corruption);
    EXPECT_EQ(r.error().display(), "world.kdr: vuz/portal:0x06000001 cannot be checked: " + c.message);
  }
  // The same read on the undamaged archive succeeds, as a baseline.
  EXPECT_TRUE(read_record(*reader, "vuz/portal", 0x06000002, "world.kdr"));
}

// Memory that cannot be had is said as such, naming the archive and the
// entry, never as a payload that failed to decode (nor as an exception).
TEST(EntryLookupTest, RunningOutOfMemoryIsSaidAsIt) {
  // 1 MiB of zeros, far above what the probe below allows in one allocation.
  const Bytes big(1 << 20, std::byte{0});
  for (bool compress : {true, false}) {
    SCOPED_TRACE(compress ? "compressed" : "raw");
    auto reader = testing::open_archive_bytes(testing::build_archive({{"vuz/portal", 0x06000001, 0x06, big}}, compress));
    ASSERT_TRUE(reader);
    const KdrEntry entry = *reader->find_entry_in_namespace("vuz/portal", 0x06000001);
    // Declared outside the probe's block so the checks below run after the probe is gone.
    ToolResult<Bytes> whole = Bytes{}, record = Bytes{};
    {
      testing::AllocationProbe probe;
      // Refuses any allocation above 256 KiB, so the whole-entry buffer cannot be had.
      probe.refuse_above(256 << 10);
      whole = read_entry(*reader, entry, "world.kdr");
      record = read_record(*reader, "vuz/portal", 0x06000001, "world.kdr");
    }
    // Both whole-read paths, raw and compressed, must report OutOfMemory with ENOMEM and name the
    // archive and key.
    for (const auto* r : {&whole, &record}) {
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error().code(), ErrorCode::OutOfMemory);
      EXPECT_EQ(r->error().os_code(), ENOMEM);
      EXPECT_EQ(r->error().display(), "world.kdr: vuz/portal:0x06000001: out of memory while reading it");
    }
  }
}

}  // namespace
}  // namespace kdr
