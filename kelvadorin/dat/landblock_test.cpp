/*
 * Tests decoding of landblock records: the 16-byte LandblockInfo header, stabs, buildings, portals
 * with their 4-byte alignment padding, and the restriction table that pack mask bit 0 announces.
 * Records made by the testing builders must decode back equal. FieldLayout lists the encoded
 * fields in order, with each field's size and context entries, so every cut-short prefix can be
 * checked against the error the decoder should give. That error is an UnexpectedEnd whose context
 * names the failing field and then each enclosing field. The last test checks that huge counts in
 * short inputs fail without storage sized from the count.
 */
#include "kelvadorin/dat/landblock.hpp"
#include "kelvadorin/dat/internal/record.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvadorin/testing/allocation_probe.hpp"
#include "kelvadorin/testing/byte_writer.hpp"
#include "kelvadorin/testing/cut_short.hpp"
#include "kelvadorin/testing/decode_failure.hpp"
#include "kelvadorin/testing/field_layout.hpp"
#include "kelvadorin/testing/landblock_builder.hpp"

namespace kdr {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::build_building;
using testing::build_landblock_info;
using testing::build_portal;
using testing::build_stab;
using testing::bytes_of;
using testing::cause_of;
using testing::ByteWriter;
using testing::Context;
using testing::entry;
using testing::FieldLayout;
using testing::within;

// Fills the seven floats of a frame with consecutive values from base: three for the origin and
// four for the rest. Frames built from different bases therefore compare unequal.
landblock::Frame frame_of(float base) {
  return {{base, base + 1, base + 2}, {base + 3, base + 4, base + 5, base + 6}};
}

// Records a failure but still returns a default record, so callers keep comparing. The message
// after EXPECT_TRUE is only built when the expectation fails, which is when error() holds a value.
LandblockInfo decode_ok(const Bytes& bytes) {
  auto r = LandblockInfo::unpack(bytes);
  EXPECT_TRUE(r.has_value()) << r.error().display();
  return r ? *r : LandblockInfo{};
}

// Smallest valid record: the id, num_cells and num_objects as zero u32s, then num_buildings and
// pack_mask as zero u16s, 16 bytes in all. The next test shows the id bytes are read
// little-endian.
const Bytes kEmpty = bytes_of({0xFE, 0xFF, 0xB4, 0xA9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});

TEST(LandblockInfoTest, EmptyRecordDecodes) {
  LandblockInfo info = decode_ok(kEmpty);
  EXPECT_EQ(info.id, 0xA9B4FFFEu);
  EXPECT_EQ(info.num_cells, 0u);
  EXPECT_THAT(info.objects, IsEmpty());
  EXPECT_THAT(info.buildings, IsEmpty());
  EXPECT_FALSE(info.restriction_tables.has_value());
}

TEST(LandblockInfoTest, HeaderCutsAndPackMaskBits) {
  struct Case {
    const char* name;
    size_t length;
    uint8_t pack_mask_low;
    std::vector<std::string> context;  // empty: decodes
  };
  // A cut to 3 falls inside id. At 12 the three u32s are whole, so num_buildings is the first
  // missing field; at 14 only pack_mask is missing. Bit 0 of the pack mask makes the decoder read
  // a restriction table, whose count is absent from 16 bytes; bit 1 alone reads nothing more.
  const Case cases[] = {
      {"cut to 3", 3, 0, {"While parsing field 'id' in LandblockInfo"}},
      {"cut to 12", 12, 0, {"While parsing field 'num_buildings' in LandblockInfo"}},
      {"cut to 14", 14, 0, {"While parsing field 'pack_mask' in LandblockInfo"}},
      {"table announced",
       16,
       0x01,
       {"While parsing field 'count' in RestrictionTable",
        "While parsing field 'restriction_tables' in LandblockInfo"}},
      {"other mask bit", 16, 0x02, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Bytes bytes(kEmpty.begin(), kEmpty.begin() + tc.length);
    // Only the full-length cases carry a pack mask, and byte 14 is its low byte.
    if (tc.length == 16) bytes[14] = std::byte{tc.pack_mask_low};
    auto r = LandblockInfo::unpack(bytes);
    if (tc.context.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(r->pack_mask, tc.pack_mask_low);
      EXPECT_FALSE(r->restriction_tables.has_value());
      continue;
    }
    DecodeError e = cause_of(r);
    EXPECT_EQ(e.kind, DecodeError::Kind::UnexpectedEnd);
    EXPECT_EQ(e.context, tc.context);
    // rfind from position 0 checks that the display text starts with this prefix.
    EXPECT_EQ(r.error().display().rfind("Binary read error: failed to fill whole buffer", 0), 0u);
  }
}

TEST(LandblockInfoTest, StabAndBareBuildingSizes) {
  const Stab stab{0x01000001, frame_of(1)};
  const BuildInfo building{0x02000001, frame_of(2), 5, {}};
  Bytes bytes = build_stab(stab);
  Bytes b = build_building(building);
  bytes.insert(bytes.end(), b.begin(), b.end());
  // A stab is a 4-byte id plus a 28-byte frame, 32 bytes. A building without portals adds
  // num_leaves and num_portals to its model_id and frame, 40 bytes.
  ASSERT_EQ(bytes.size(), 32u + 40u);

  ByteCursor c(bytes);
  auto got_stab = decode<Stab>(c);
  ASSERT_TRUE(got_stab.has_value());
  EXPECT_EQ(*got_stab, stab);
  // The cursor positions show that each decode consumes exactly its own bytes.
  EXPECT_EQ(c.position(), 32u);
  auto got_building = decode<BuildInfo>(c);
  ASSERT_TRUE(got_building.has_value());
  EXPECT_EQ(*got_building, building);
  EXPECT_EQ(c.position(), 72u);
}

// A portal ends on a multiple of 4: an odd stab count brings two skipped bytes,
// whatever they hold.
TEST(PortalInternalTest, OddStabCountsSkipTwoBytes) {
  struct Case {
    uint16_t num_stabs;
    uint64_t size;
  };
  // Four u16 fields make 8 bytes, plus 2 per stab, rounded up to a multiple of 4. One stab gives
  // 10, padded to 12; three give 14, padded to 16.
  const Case cases[] = {{0, 8}, {1, 12}, {2, 12}, {3, 16}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.num_stabs);
    PortalInternal want{0x8001, 0x0102, 0x0304, {}};
    for (uint16_t i = 0; i < tc.num_stabs; ++i) want.stab_list.push_back(static_cast<uint16_t>(0x100 + i));
    Bytes bytes = build_portal(want, 0xEEEE);
    ASSERT_EQ(bytes.size(), tc.size);
    // The extra trailing byte shows the decoder stops at the portal's end rather than reading on.
    bytes.push_back(std::byte{0x77});

    ByteCursor c(bytes);
    auto got = decode<PortalInternal>(c);
    ASSERT_TRUE(got.has_value()) << got.error().description();
    EXPECT_EQ(*got, want);
    EXPECT_EQ(c.position(), tc.size);
  }
}

TEST(LandblockInfoTest, LastPortalMayEndWithoutItsPadding) {
  // One building with one portal of one stab, so the encoded record ends with that portal's two
  // padding bytes.
  LandblockInfo info{0x1234FFFE, 3, {}, 0, {BuildInfo{0x01000005, frame_of(3), 1, {{1, 2, 3, {9}}}}}, {}};
  Bytes bytes = build_landblock_info(info);
  // Dropping none, one or both of those padding bytes must still give the same record.
  for (size_t drop : {0, 1, 2}) {
    SCOPED_TRACE(drop);
    EXPECT_EQ(decode_ok(Bytes(bytes.begin(), bytes.end() - static_cast<ptrdiff_t>(drop))), info);
  }
}

TEST(LandblockInfoTest, RepeatedRestrictionKeyKeepsTheLaterValue) {
  // The header has pack mask 1, then a table count of 2 and two pairs that both use key 5. The map
  // ends up holding 5 with value 2.
  Bytes bytes = ByteWriter()
                    .u32(0x0101FFFE)
                    .u32(0)
                    .u32(0)
                    .u16(0)
                    .u16(1)
                    .u16(2)
                    .u16(0x40)  // bucket size: not kept
                    .u32(5)
                    .u32(1)
                    .u32(5)
                    .u32(2)
                    .take();
  LandblockInfo info = decode_ok(bytes);
  ASSERT_TRUE(info.restriction_tables.has_value());
  EXPECT_EQ(info.restriction_tables->tables, (std::unordered_map<uint32_t, uint32_t>{{5, 2}}));
}

TEST(LandblockInfoTest, BytesAfterTheLastFieldAreIgnored) {
  Bytes bytes = kEmpty;
  // Nine filler bytes follow a complete record.
  bytes.resize(bytes.size() + 9, std::byte{0xAB});
  EXPECT_EQ(decode_ok(bytes), decode_ok(kEmpty));
}

// Context entries shared by the layout helpers: a field name and the type that holds it.
const std::string kObjects = entry("objects", "LandblockInfo");
const std::string kBuildings = entry("buildings", "LandblockInfo");
const std::string kPortals = entry("portals", "BuildInfo");
const std::string kStabList = entry("stab_list", "PortalInternal");
const std::string kTables = entry("tables", "RestrictionTable");
const std::string kRestriction = entry("restriction_tables", "LandblockInfo");

// Each stab adds its 4-byte id and its frame, both under the objects entry.
void stab_layout(FieldLayout& l) {
  l.field(4, {entry("id", "Stab"), kObjects}).frame({entry("frame", "Stab"), kObjects});
}

// Mirrors the portal encoding: four u16 fields, one u16 per stab, and 2 skipped bytes after an odd
// count. Every entry also sits under portals and buildings.
void portal_layout(FieldLayout& l, const PortalInternal& p) {
  const Context outer = {kPortals, kBuildings};
  for (const char* f : {"flags", "other_cell_id", "other_portal_id", "num_stabs"})
    l.field(2, within({entry(f, "PortalInternal")}, outer));
  for (size_t i = 0; i < p.stab_list.size(); ++i) l.field(2, within({kStabList}, outer));
  if (p.stab_list.size() % 2 != 0) l.skipped(2);
}

void building_layout(FieldLayout& l, const BuildInfo& b) {
  l.field(4, {entry("model_id", "BuildInfo"), kBuildings});
  l.frame({entry("frame", "BuildInfo"), kBuildings});
  l.field(4, {entry("num_leaves", "BuildInfo"), kBuildings});
  l.field(4, {entry("num_portals", "BuildInfo"), kBuildings});
  for (const PortalInternal& p : b.portals) portal_layout(l, p);
}

// Fields in encoded order: stabs between num_objects and num_buildings, buildings after pack_mask,
// and the restriction table last. Its total size must equal the built record's length.
FieldLayout info_layout(const LandblockInfo& info) {
  FieldLayout l;
  for (const char* f : {"id", "num_cells", "num_objects"}) l.field(4, {entry(f, "LandblockInfo")});
  for (size_t i = 0; i < info.objects.size(); ++i) stab_layout(l);
  l.field(2, {entry("num_buildings", "LandblockInfo")}).field(2, {entry("pack_mask", "LandblockInfo")});
  for (const BuildInfo& b : info.buildings) building_layout(l, b);
  if (info.restriction_tables) {
    l.field(2, {entry("count", "RestrictionTable"), kRestriction});
    l.field(2, {entry("_bucket_size", "RestrictionTable"), kRestriction});
    for (size_t i = 0; i < info.restriction_tables->tables.size(); ++i)
      l.field(4, {kTables, kRestriction}).field(4, {kTables, kRestriction});
  }
  return l;
}

// The first sample sets pack mask bit 0, so it carries a table, and its portals have odd and even
// stab counts. The second ends on a portal with three stabs, so its last two bytes are padding.
std::vector<std::pair<const char*, LandblockInfo>> sample_records() {
  LandblockInfo with_table;
  with_table.id = 0xA9B4FFFE;
  with_table.num_cells = 12;
  with_table.objects = {{0x01000010, frame_of(1)}, {0x02000011, frame_of(2)}};
  with_table.pack_mask = 0x0003;
  with_table.buildings = {
      BuildInfo{0x01000020, frame_of(3), 7, {{0x1, 0x0100, 2, {4}}, {0x2, 0x0101, 3, {5, 6}}}},
      BuildInfo{0x02000021, frame_of(4), 0, {}},
  };
  with_table.restriction_tables = RestrictionTable{{{0x10, 0x20}}};

  LandblockInfo odd_last;
  odd_last.id = 0x0102FFFE;
  odd_last.buildings = {BuildInfo{0x01000030, frame_of(5), 1, {{0, 1, 2, {7, 8, 9}}}}};
  return {{"stabs, buildings and a table", with_table}, {"last portal with an odd stab count", odd_last}};
}

TEST(LandblockInfoTest, BuiltRecordsRoundTrip) {
  for (const auto& [name, info] : sample_records()) {
    SCOPED_TRACE(name);
    Bytes bytes = build_landblock_info(info);
    // A matching size shows that the layout agrees with the builder before prefixes are checked
    // against it.
    EXPECT_EQ(bytes.size(), info_layout(info).size());
    EXPECT_EQ(decode_ok(bytes), info);
  }
}

// Every prefix fails in the field owning its first missing byte, with the
// entries of that field and of every enclosing field, innermost first; a cut
// inside the padding of the very last portal still decodes.
TEST(LandblockInfoTest, EveryCutShortPrefixNamesTheFieldAndItsEnclosingFields) {
  for (const auto& [name, info] : sample_records()) {
    Bytes bytes = build_landblock_info(info);
    FieldLayout layout = info_layout(info);
    ASSERT_EQ(bytes.size(), layout.size()) << name;
    testing::check_cut_short_prefixes(
        bytes, LandblockInfo::unpack, [&](size_t len) { return layout.failure_at(len); }, name,
        [&](const LandblockInfo& decoded) { EXPECT_EQ(decoded, info); });
  }
}

TEST(LandblockInfoTest, CutInsideTheFirstStabOriginReportsFourEntries) {
  const Bytes bytes = build_landblock_info(sample_records()[0].second);
  // 12 header bytes, the stab id, then x and y of the origin.
  DecodeError e = cause_of(LandblockInfo::unpack(ByteView(bytes).first(12 + 4 + 8 + 3)));
  EXPECT_THAT(e.context,
              ElementsAre("While parsing field 'z' in Vector3", "While parsing field 'origin' in Frame",
                          "While parsing field 'frame' in Stab", "While parsing field 'objects' in LandblockInfo"));
}

// Counts no short input can satisfy end at the first missing element, quickly
// and without storage sized from the count.
TEST(LandblockInfoTest, HugeCountsInShortInputsFailWithoutSizingStorage) {
  // With a non-zero object count the stabs follow num_objects directly. num_buildings and
  // pack_mask are then left out, so the next bytes are read as stabs.
  auto head = [](uint32_t num_objects, uint16_t num_buildings, uint16_t pack_mask) {
    ByteWriter w;
    w.u32(0x0202FFFE).u32(0).u32(num_objects);
    if (num_objects == 0) w.u16(num_buildings).u16(pack_mask);
    return w;
  };
  auto building = [](uint32_t num_portals) {
    // A model id, a 28-byte zero frame, zero leaves, then the portal count.
    return ByteWriter().u32(0x01000001).zeros(28).u32(0).u32(num_portals);
  };
  struct Case {
    const char* name;
    Bytes bytes;
    std::vector<std::string> context;
  };
  // 34 bytes give one whole 32-byte stab or building head, then 2 bytes that cannot fill the next
  // u32. The portal case supplies three of the four u16 fields. The stab case holds one stab out
  // of 0xFFFF, and the table case one whole pair and half of the next.
  const Case cases[] = {
      {"object count",
       head(0xFFFFFFFF, 0, 0).zeros(32 + 2).take(),
       {entry("id", "Stab"), kObjects}},
      {"building count",
       head(0, 0xFFFF, 0).zeros(32 + 2).take(),
       {entry("num_leaves", "BuildInfo"), kBuildings}},
      {"portal count",
       head(0, 1, 0).bytes(building(0xFFFFFFFF).zeros(6).take()).take(),
       {entry("num_stabs", "PortalInternal"), kPortals, kBuildings}},
      {"stab count",
       head(0, 1, 0).bytes(building(1).u16(0).u16(0).u16(0).u16(0xFFFF).u16(1).take()).take(),
       {kStabList, kPortals, kBuildings}},
      {"table count", head(0, 0, 1).u16(0xFFFF).u16(0).u32(1).u32(2).u32(3).take(), {kTables, kRestriction}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::AllocationProbe probe;
    DecodeError e = cause_of(LandblockInfo::unpack(tc.bytes));
    EXPECT_EQ(e.kind, DecodeError::Kind::UnexpectedEnd);
    EXPECT_EQ(e.context, tc.context);
    // The largest single allocation must stay within a bound set by the input length, not by the
    // announced count.
    EXPECT_LE(probe.largest(), 8 * tc.bytes.size() + 256);
  }
}

}  // namespace
}  // namespace kdr
