#include "kelvadorin/tools/inspect/entry_lookup.hpp"

#include <gtest/gtest.h>

#include "kelvadorin/testing/archive_builder.hpp"

namespace kdr {
namespace {

TEST(EntryLookupFailureTest, NamesTheKeyAndTheArchiveExceptForAnInvalidLabel) {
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
  };
  for (const auto& c : cases) {
    const ToolError e = entry_failure(c.error, c.label, c.id, c.archive);
    EXPECT_EQ(e.display(), c.text);
    EXPECT_EQ(e.code(), c.code) << c.text;
  }
  EXPECT_EQ(entry_failure(IoError::from_errno(EIO), "vuz/cell", 2, "w.kdr").os_code(), EIO);
}

// Lookups and reads through a reader: what is there, what is not, and a
// stored payload that does not decode.
TEST(EntryLookupTest, FindsAndReadsEntriesAndWordsEachFailure) {
  const Bytes record(4000, std::byte{7});
  Bytes archive = testing::build_archive({{"vuz/portal", 0x06000001, 0x06, record},
                                          {"vuz/portal", 0x06000002, 0x06, record}});
  {
    // Damage the second entry's compressed payload.
    auto reader = testing::open_archive_bytes(archive);
    ASSERT_TRUE(reader);
    const KdrEntry damaged = *reader->find_entry_in_namespace("vuz/portal", 0x06000002);
    ASSERT_TRUE(damaged.is_zstd());
    for (uint32_t i = 4; i < damaged.comp_size; ++i) archive[damaged.offset + i] ^= std::byte{0x5A};
  }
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
      {"vuz/cell", 0x06000001, ErrorCode::NotFound, "vuz/cell:0x06000001 not found in world.kdr"},
      {"", 0x06000001, ErrorCode::InvalidNamespace, "Invalid namespace: "},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.text);
    for (const ToolError& e : {look_up_entry(*reader, f.label, f.id, "world.kdr").error(),
                               read_record(*reader, f.label, f.id, "world.kdr").error()}) {
      EXPECT_EQ(e.code(), f.code);
      EXPECT_EQ(e.display().substr(0, f.text.size()), f.text);
    }
  }
  // Found, but its payload does not decode: named for the archive and the key.
  ASSERT_TRUE(look_up_entry(*reader, "vuz/portal", 0x06000002, "world.kdr"));
  auto broken = read_record(*reader, "vuz/portal", 0x06000002, "world.kdr");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code(), ErrorCode::Corruption);
  EXPECT_EQ(broken.error().display().rfind("world.kdr: vuz/portal:0x06000002: ", 0), 0u) << broken.error().display();
}

}  // namespace
}  // namespace kdr
