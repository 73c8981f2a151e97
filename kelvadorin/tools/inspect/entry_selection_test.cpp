/*
 * Checks EntrySelection::selects against one Setup entry in vuz/portal, one filter or combination
 * per case, and parse_record_kind against names, hexadecimal codes and refused text, including the
 * suggestion given for a former name.
 */
#include "kelvadorin/tools/inspect/entry_selection.hpp"

#include <cstring>

#include <gtest/gtest.h>

namespace kdr {
namespace {

// Copies the label's bytes into the fixed namespace buffer, so the label must fit in it.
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
  // Namespaces compare whole, not as prefixes, so "vuz" does not select vuz/portal; a file id list
  // selects when any one of its ids matches.
  for (const auto& c : cases) EXPECT_EQ(c.selection.selects(a_setup), c.selected) << c.name;
}

TEST(EntrySelectionTest, AKindIsANameOrATypeIdInHexadecimal) {
  struct Case {
    const char* text;
    uint32_t type_id;
  } cases[] = {
      {"setup", 0x02},          {"0x02", 0x02},       {"2", 0x02},         {"0X0e", 0x0E},
      {"motion-table", 0x09},   {"landblock", 0xFF},  {"0xFFFFFF01", 0xFFFFFF01},
      {"kinematics", 0xFFFFFF01}, {"integrity-manifest", 0xFFFFFF02},
      // A code without a name is taken as it is.
      {"0x4D", 0x4D},           {"11", 0x11},
  };
  // Digits without 0x are still hexadecimal, so "11" gives 0x11 and "2" gives 0x02; prefix and
  // digits take either case, and an unnamed code such as 0x4D is kept.
  for (const auto& c : cases) {
    auto kind = parse_record_kind(c.text);
    ASSERT_TRUE(kind) << c.text << ": " << kind.error();
    EXPECT_EQ(dat_file_type_code(*kind), c.type_id) << c.text;
  }
}

TEST(EntrySelectionTest, AnUnknownKindIsRefusedNamingEveryKind) {
  const std::string tail = "; kinds: " + std::string(dat_file_type_names()) + ", or a type id in hexadecimal (0x02)";
  struct Case {
    const char* text;
    std::string error;
  } cases[] = {
      {"sprite", "unknown record kind 'sprite'" + tail},
      {"Setup", "unknown record kind 'Setup'" + tail},
      {"", "unknown record kind ''" + tail},
      {"0x", "unknown record kind '0x'" + tail},
      {"0x100000000", "unknown record kind '0x100000000'" + tail},
      // What kdr show once called two kinds.
      {"gfx-surfaces", "unknown record kind 'gfx-surfaces' (did you mean 'model'?)" + tail},
      {"spell-table", "unknown record kind 'spell-table' (did you mean 'table'?)" + tail},
  };
  // "Setup" is refused though "setup" is accepted, and "0x100000000" needs more than 32 bits; the
  // list of kinds follows every message, after any suggestion.
  for (const auto& c : cases) {
    auto kind = parse_record_kind(c.text);
    ASSERT_FALSE(kind) << c.text;
    EXPECT_EQ(kind.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace kdr
