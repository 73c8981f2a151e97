/*
 * Builds a small archive in memory and checks the document and warnings that show_record and its
 * two steps give for each of its records, failure paths included. The archive holds a good setup,
 * the same setup stored under another key, audio bytes with no decoder, and a kinematics asset
 * whose magic differs from MAGIC.
 */
#include "kelvadorin/tools/inspect/record_show.hpp"

#include <gtest/gtest.h>

#include "kelvadorin/dat/file_type/motion_kinematics.hpp"
#include "kelvadorin/testing/archive_builder.hpp"
#include "kelvadorin/testing/setup_builder.hpp"

namespace kdr {
namespace {

using Warnings = std::vector<std::string>;

// Records that show as they should, and each that calls for a warning.
class ShowRecordTest : public ::testing::Test {
 protected:
  // Both setup entries are built from one model whose id is 0x02000001, so the entry under
  // 0x02000002 contradicts its key.
  void SetUp() override {
    SetupModel setup;
    setup.id = 0x02000001;
    MotionKinematics odd;
    odd.magic = 0x4B544F4D;  // the bytes the wrong way round
    MemorySink kinematics;
    ASSERT_TRUE(odd.write(kinematics));
    auto reader = testing::open_archive_bytes(testing::build_archive({
        {"vuz/portal", 0x02000001, 0x02, testing::build_setup(setup)},
        {"vuz/portal", 0x02000002, 0x02, testing::build_setup(setup)},  // names 0x02000001
        {"vuz/portal", 0x0A000001, 0x0A, to_bytes("RIFF")},
        {"kelvadorin/core", MotionKinematics::FILE_ID, 0xFFFFFF01, kinematics.bytes()},
    }));
    ASSERT_TRUE(reader);
    // The reader is kept in an optional so the fixture can start empty and take the reader only
    // after it has opened.
    reader_.emplace(std::move(*reader));
  }

  std::optional<KdrReader> reader_;
};

// Each case checks the document's kind and file_id, and that warnings appear only when a record
// contradicts its key. Asking for the key's own decoder gives no warning, and an audio record with
// no decoder shows as raw with none either.
TEST_F(ShowRecordTest, GivesTheDocumentWithTheWarningsItCallsFor) {
  const struct {
    std::string_view label;
    uint32_t id;
    std::optional<ShowKind> asked;
    std::string kind;
    Warnings warnings;
  } cases[] = {
      {"vuz/portal", 0x02000001, std::nullopt, "setup", {}},
      {"vuz/portal", 0x02000001, ShowKind::Setup, "setup", {}},
      {"vuz/portal", 0x0A000001, std::nullopt, "raw", {}},
      {"vuz/portal", 0x02000002, std::nullopt, "setup",
       {"vuz/portal:0x02000002 holds the id 0x02000001 in its own id field; it may be damaged or stored under the "
        "wrong key"}},
      {"kelvadorin/core", MotionKinematics::FILE_ID, std::nullopt, "kinematics",
       {"kelvadorin/core:0x4D4F544B has the magic 0x4B544F4D, not the kinematics asset's 0x4D4F544B; it may be "
        "damaged"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}:0x{}", c.label, hex_id(c.id)));
    auto shown = show_record(*reader_, c.label, c.id, "world.kdr", c.asked);
    ASSERT_TRUE(shown) << shown.error().display();
    EXPECT_EQ(shown->document["kind"], c.kind);
    // The document's file_id is the key as 0x%08X text, whatever id the record itself holds.
    EXPECT_EQ(shown->document["file_id"], fmt::format("0x{:08X}", c.id));
    EXPECT_EQ(shown->warnings, c.warnings);
  }
}

// With the two steps called separately, the mismatch warning is already on the read result, so a
// front end can show it even though decoding the audio bytes as a texture then fails.
TEST_F(ShowRecordTest, AnotherKindIsWarnedOfBeforeItsDecodingFails) {
  auto read = read_record_to_show(*reader_, "vuz/portal", 0x0A000001, "world.kdr", ShowKind::Texture);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->kind, ShowKind::Texture);
  EXPECT_EQ(read->warnings, Warnings{"vuz/portal:0x0A000001 is of kind audio; decoding it as texture anyway"});
  auto document = show_document(*read, "vuz/portal", 0x0A000001);
  ASSERT_FALSE(document);
  EXPECT_EQ(document.error().code(), ErrorCode::Corruption);
  EXPECT_EQ(document.error().display().rfind("cannot decode vuz/portal:0x0A000001 as texture: ", 0), 0u)
      << document.error().display();
  // Asked for the key's own kind, or for raw, nothing is said.
  EXPECT_EQ(read_record_to_show(*reader_, "vuz/portal", 0x0A000001, "world.kdr", ShowKind::Raw)->warnings, Warnings{});
}

// A missing key fails in the read step with the lookup's NotFound, and show_record returns that
// same failure unchanged.
TEST_F(ShowRecordTest, AMissingRecordIsTheLookupsFailureWithNoWarning) {
  auto read = read_record_to_show(*reader_, "vuz/portal", 0x02000009, "world.kdr", ShowKind::Texture);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code(), ErrorCode::NotFound);
  EXPECT_EQ(read.error().display(), "vuz/portal:0x02000009 not found in world.kdr");
  EXPECT_EQ(show_record(*reader_, "vuz/portal", 0x02000009, "world.kdr").error().display(), read.error().display());
}

}  // namespace
}  // namespace kdr
