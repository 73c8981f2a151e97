#include "kelvadorin/tools/inspect/entry_selection.hpp"

#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kdr {
namespace {

KdrEntry entry(std::string_view label, uint32_t file_id, uint32_t type_id) {
  KdrEntry e;
  std::memcpy(e.namespace_.data(), label.data(), label.size());
  e.file_id = file_id;
  e.type_id = type_id;
  return e;
}

TEST(EntrySelectionTest, AnEntryMustPassEveryFilterGiven) {
  const uint32_t setup = dat_file_type_code(DatFileType::Setup);
  const KdrEntry a_setup = entry("vuz/portal", 0x02000001, setup);
  struct Case {
    const char* name;
    EntrySelection selection;
    bool selected;
  } cases[] = {
      {"nothing narrowed", {}, true},
      {"its namespace", {.namespace_label = "vuz/portal"}, true},
      {"another namespace", {.namespace_label = "vuz/cell"}, false},
      {"a namespace it begins", {.namespace_label = "vuz"}, false},
      {"one of its file ids", {.file_ids = {7, 0x02000001}}, true},
      {"other file ids", {.file_ids = {7}}, false},
      {"its type id", {.type_id = setup}, true},
      {"its kind", {.kind = DatFileType::Setup}, true},
      {"another kind", {.kind = DatFileType::Animation}, false},
      {"its type id and its kind", {.type_id = setup, .kind = DatFileType::Setup}, true},
      // Both given and disagreeing: no entry can pass both.
      {"its type id but another kind", {.type_id = setup, .kind = DatFileType::Animation}, false},
      {"every filter but the id", {.namespace_label = "vuz/portal", .file_ids = {7}, .kind = DatFileType::Setup}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.selection.selects(a_setup), c.selected) << c.name;
}

TEST(EntrySelectionTest, AnUnknownKindIsRefusedNamingEveryKind) {
  EXPECT_EQ(parse_record_kind("motion-table"), DatFileType::MotionTable);
  auto unknown = parse_record_kind("sprite");
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error(), ::testing::StartsWith("unknown record kind 'sprite'; kinds: "));
  EXPECT_THAT(unknown.error(), ::testing::HasSubstr(std::string(dat_file_type_names())));
}

}  // namespace
}  // namespace kdr
