/*
 * Checks round trips and refusals of convert_extracted_folder. Each case builds an archive,
 * extracts it into a temporary folder, and converts the folder back. The round-trip test compares
 * the rebuilt bytes with the original for one and for three threads. The refusal test spoils the
 * folder first, then expects a failure whose message contains a given text, and an output file
 * left as it was.
 */
#include "kelvadorin/tools/input/extracted_folder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelvadorin/dat/archive/writer.hpp"
#include "kelvadorin/dat/internal/writer_access.hpp"
#include "kelvadorin/testing/archive_builder.hpp"
#include "kelvadorin/testing/fault_sink.hpp"
#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/testing/temp_dir.hpp"
#include "kelvadorin/tools/extract/extract.hpp"

namespace kdr {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::read_file;
using testing::write_file;

// An archive written in the given adding order, which need not be index order.
Bytes written_in_order(const std::vector<testing::Resource>& resources, bool compress, uint8_t marker = 0) {
  // Bytes written to the ScriptedSink land in `out`. Each step is checked non-fatally, so a
  // failing step still returns what was written.
  Bytes out;
  auto writer = KdrStreamWriter::create(std::make_unique<testing::ScriptedSink>(out), WriterOptions{.compress = compress});
  EXPECT_TRUE(writer);
  for (const auto& r : resources)
    EXPECT_TRUE(KdrWriterAccess::write_entry(*writer, r.namespace_label, r.file_id, r.type_id, r.data, marker));
  EXPECT_TRUE(std::move(*writer).finish());
  return out;
}

TEST(ExtractedFolderTest, AnExtractedArchiveConvertsBackByteForByte) {
  // The set holds a payload long enough to compress, an empty payload and two namespaces, in an
  // order that is not index order, so both the offset sort and the placement of the empty entry
  // matter.
  const std::vector<testing::Resource> resources = {
      {"vuz/portal", 0x0E00000E, 0x0E, to_bytes(std::string(4000, 's'))},  // compresses
      {"vuz/cell", 0xA9B4FFFF, 0xFF, to_bytes("land")},
      {"vuz/portal", 0x01000001, 0x01, to_bytes("")},  // empty, before a payload at its offset
      {"vuz/portal", 0x01000000, 0x01, to_bytes("model")},
      {"kelvadorin/core", 0x4D4F544B, 0xFFFFFF01, to_bytes("asset")},
  };
  struct Case {
    const char* what;
    Bytes archive;
  } cases[] = {
      {"compressed, added out of index order", written_in_order(resources, true)},
      {"stored raw", written_in_order(resources, false)},
      {"with a producer marker", written_in_order(resources, true, 5)},
      {"with an integrity manifest", testing::build_archive_with_manifest(resources)},
      {"empty", testing::build_archive({})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    auto reader = testing::open_archive_bytes(c.archive);
    ASSERT_TRUE(reader);
    // extract_archive writes the records and manifest.json, the input the conversion reads back.
    ASSERT_TRUE(extract_archive(*reader, dir / "x", EntrySelection{}));
    // Both thread counts must give the same bytes, since thread count does not change the output.
    for (unsigned jobs : {1u, 3u}) {
      auto r = convert_extracted_folder(dir / "x", dir / "back.kdr", {.threads = jobs});
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->entries, reader->header().entry_count);
      // Byte equality with the source archive, for every form the archive was built in.
      EXPECT_EQ(read_file(dir / "back.kdr"), std::string(as_chars(c.archive))) << jobs << " jobs";
    }
  }
}

TEST(ExtractedFolderTest, RefusesWhatItCannotTurnBackIntoTheArchive) {
  // One 6-byte payload, so the size-change case below writes 5 bytes against a manifest that says
  // 6.
  const Bytes archive = testing::build_archive({{"vuz/portal", 0x0E00000E, 0x0E, to_bytes("spells")}});
  struct Case {
    const char* what;
    // Damages the folder after a correct extraction, just before conversion.
    std::function<void(const fs::path&)> spoil;
    std::string error;
  } cases[] = {
      {"no manifest", [](const fs::path& x) { fs::remove(x / "manifest.json"); },
       "manifest.json: cannot read it (No such file or directory); a folder written by kdr extract has one"},
      {"not JSON", [](const fs::path& x) { write_file(x / "manifest.json", "{"); }, "manifest.json: not valid JSON"},
      {"another document", [](const fs::path& x) { write_file(x / "manifest.json", "{\"entries\":[]}"); },
       "manifest.json: not a kdr-extract manifest of version 1"},
      {"a format that is not a string", [](const fs::path& x) {
         // A format member of the wrong type must fail like a missing one, without throwing.
         write_file(x / "manifest.json", R"({"format":1,"version":1,"entries":[]})");
       },
       "manifest.json: not a kdr-extract manifest of version 1"},
      {"an unsafe namespace",
       [](const fs::path& x) {
         // A namespace that climbs out of the folder must be refused while parsing, before any
         // path is built from it.
         write_file(x / "manifest.json",
                    R"({"format":"kdr-extract","version":1,"entries":[{"namespace":"../up","file_id":"0x1","type_id":"0x0","size":1,"storage":"raw","offset":24}]})");
       },
       "manifest.json: entry 0: namespace '../up' is not a safe relative folder name"},
      {"a bad id",
       [](const fs::path& x) {
         write_file(x / "manifest.json",
                    R"({"format":"kdr-extract","version":1,"entries":[{"namespace":"a","file_id":"zz","type_id":"0x0","size":1,"storage":"raw","offset":24}]})");
       },
       "manifest.json: entry 0: 'file_id': invalid hex u32 \"zz\""},
      {"a missing file", [](const fs::path& x) { fs::remove(x / "vuz/portal/0E00000E.bin"); },
       "vuz/portal/0E00000E.bin (vuz/portal:0x0E00000E): No such file or directory"},
      {"a changed size", [](const fs::path& x) { write_file(x / "vuz/portal/0E00000E.bin", "spell"); },
       "vuz/portal/0E00000E.bin (vuz/portal:0x0E00000E) is 5 bytes; the manifest says 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    auto reader = testing::open_archive_bytes(archive);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(extract_archive(*reader, dir / "x", EntrySelection{}));
    c.spoil(dir / "x");
    // An existing output that every failed conversion must leave unchanged.
    write_file(dir / "back.kdr", "precious");
    auto r = convert_extracted_folder(dir / "x", dir / "back.kdr");
    ASSERT_FALSE(r);
    // Only a substring is matched, since the messages lead with the temporary folder's path.
    EXPECT_THAT(r.error().display(), HasSubstr(c.error));
    EXPECT_EQ(read_file(dir / "back.kdr"), "precious");
  }
}

}  // namespace
}  // namespace kdr
