/*
 * Tests how `kdr show` picks a decoder and turns records into JSON. It covers the decoder a key
 * picks, how `--as` text is parsed or refused, the warning given when the asked decoder is not the
 * key's, how hex_dump lays out bytes, and how record_to_json renders textures, non-finite floats
 * and decode failures. Records are built in memory with the test builders and writers, and their
 * bytes go straight to record_to_json, so no archive is opened.
 */
#include "kelvadorin/tools/inspect/record_json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "kelvadorin/dat/file_type/motion_kinematics.hpp"
#include "kelvadorin/testing/byte_writer.hpp"
#include "kelvadorin/testing/surface_builder.hpp"

namespace kdr {
namespace {

// Each case pairs a namespace and key with the decoder show_kind_for should pick. In these cases a
// portal key's top byte picks the kind, while a cell key gets LandblockInfo for a low word of
// 0xFFFE and Raw for 0xFFFF. Of the two table keys, only 0x0E00000E gets the spell-table decoder.
// The id 0x4D4F544B is Kinematics under kelvadorin/core but Raw under vuz/portal, so the namespace
// counts as much as the id.
TEST(ShowKindTest, ChosenFromTheKey) {
  struct Case {
    const char* ns;
    uint32_t id;
    ShowKind kind;
  } cases[] = {
      {"vuz/portal", 0x02000001, ShowKind::Setup},        {"vuz/portal", 0x01000001, ShowKind::GfxSurfaces},
      {"vuz/portal", 0x08000001, ShowKind::Surface},      {"vuz/portal", 0x05000001, ShowKind::SurfaceTexture},
      {"vuz/portal", 0x06000001, ShowKind::Texture},      {"vuz/cell", 0xA9B4FFFE, ShowKind::LandblockInfo},
      {"vuz/portal", 0x03000001, ShowKind::Animation},    {"vuz/portal", 0x09000001, ShowKind::MotionTable},
      {"vuz/portal", 0x0E00000E, ShowKind::SpellTable},   {"vuz/portal", 0x0E000004, ShowKind::Raw},
      {"kelvadorin/core", 0x4D4F544B, ShowKind::Kinematics}, {"kelvadorin/core", 0x494E5447, ShowKind::Raw},
      {"vuz/cell", 0xA9B4FFFF, ShowKind::Raw},            {"vuz/cell", 0x0200FFFE, ShowKind::LandblockInfo},
      {"vuz/portal", 0x0A000001, ShowKind::Raw},          {"vuz/portal", 0x4D4F544B, ShowKind::Raw},
  };
  for (const auto& c : cases) EXPECT_EQ(show_kind_for(c.ns, c.id), c.kind) << c.ns << " " << c.id;
  // Every listed name parses, and names its own kind.
  std::string_view rest = show_kind_names();
  // Walks the comma-and-space separated list one name at a time, taking everything up to the next
  // separator, or the rest when none is left.
  while (!rest.empty()) {
    const size_t comma = rest.find(", ");
    const std::string_view name = rest.substr(0, comma);
    auto kind = parse_show_kind(name);
    ASSERT_TRUE(kind) << name;
    EXPECT_EQ(show_kind_name(*kind), name);
    // Once no separator remains, the name just checked was the last one, so rest becomes empty and
    // the loop ends; otherwise the two separator characters are skipped.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
  }
}

// A decoder goes by the name of the kind it decodes, as every other command
// names kinds, or by that kind's type id.
TEST(ShowKindTest, AsTakesTheKindNamesAndTypeIdsOfEveryOtherOption) {
  struct Case {
    const char* text;
    ShowKind kind;
  } cases[] = {
      {"model", ShowKind::GfxSurfaces},       {"0x01", ShowKind::GfxSurfaces},
      {"table", ShowKind::SpellTable},        {"e", ShowKind::SpellTable},
      {"surface-texture", ShowKind::SurfaceTexture}, {"2", ShowKind::Setup},
      {"landblock-info", ShowKind::LandblockInfo}, {"0xFE", ShowKind::LandblockInfo},
      {"kinematics", ShowKind::Kinematics},   {"0xFFFFFF01", ShowKind::Kinematics},
      {"raw", ShowKind::Raw},
  };
  // Type ids are accepted with or without a 0x prefix ("e", "2", "0xFE"), as parse_record_kind
  // reads them. 0xFFFFFF01 is the type id that reaches the kinematics decoder.
  for (const auto& c : cases) {
    auto kind = parse_show_kind(c.text);
    ASSERT_TRUE(kind) << c.text << ": " << kind.error();
    EXPECT_EQ(*kind, c.kind) << c.text;
  }
  EXPECT_EQ(show_kind_name(ShowKind::GfxSurfaces), "model");
  EXPECT_EQ(show_kind_name(ShowKind::SpellTable), "table");
  EXPECT_EQ(show_kind_name(ShowKind::Raw), "raw");
  EXPECT_EQ(show_kind_type(ShowKind::SpellTable), DatFileType::Table);
  EXPECT_EQ(show_kind_type(ShowKind::Raw), std::nullopt);

  // The list every refusal repeats. In these cases it runs in ascending type-id order, from model
  // at 0x01 to kinematics at 0xFFFFFF01, and leaves out raw.
  const std::string decoded =
      "kinds with a decoder: model, setup, animation, surface-texture, texture, surface, motion-table, table, "
      "landblock-info, kinematics";
  struct Refusal {
    const char* text;
    std::string error;
  } refusals[] = {
      {"gfx-surfaces", "unknown record kind 'gfx-surfaces' (did you mean 'model'?); " + decoded +
                           " (by name or type id); raw prints any record's bytes"},
      {"spell-table", "unknown record kind 'spell-table' (did you mean 'table'?); " + decoded +
                          " (by name or type id); raw prints any record's bytes"},
      {"Surface", "unknown record kind 'Surface'; " + decoded + " (by name or type id); raw prints any record's bytes"},
      {"palette", "no decoder for record kind 'palette'; " + decoded + "; raw prints any record's bytes"},
      {"0x0A", "no decoder for record kind 'audio'; " + decoded + "; raw prints any record's bytes"},
      {"4d", "no decoder for record kind 0x4D; " + decoded + "; raw prints any record's bytes"},
  };
  // There are two kinds of refusal. Text that names no kind is an "unknown record kind", with a
  // suggestion when a close name exists ("model" for "gfx-surfaces") and a note that type ids work
  // too. A real kind with no decoder is "no decoder for record kind", named by its kind name when
  // it has one ("audio" for 0x0A) or by hex ("0x4D") when it has none. Matching is case-sensitive,
  // so "Surface" is unknown.
  for (const auto& r : refusals) {
    auto kind = parse_show_kind(r.text);
    ASSERT_FALSE(kind) << r.text;
    EXPECT_EQ(kind.error(), r.error) << r.text;
  }
}

// The warning names the key's kind by name, or by hex type id when the kind has no name (0x4D). A
// table key other than 0x0E00000E gets its own wording, since it is of the right kind but is not
// the table the decoder reads. A key of any other kind gets the generic wording, which names the
// decoder as "table".
TEST(ShowKindTest, AMismatchIsNamedAndRawSuitsAnything) {
  EXPECT_EQ(show_kind_mismatch("vuz/portal", 0x06000001, ShowKind::Setup),
            "vuz/portal:0x06000001 is of kind texture; decoding it as setup anyway");
  EXPECT_EQ(show_kind_mismatch("vuz/portal", 0x0A000001, ShowKind::Texture),
            "vuz/portal:0x0A000001 is of kind audio; decoding it as texture anyway");
  EXPECT_EQ(show_kind_mismatch("vuz/portal", 0x4D000001, ShowKind::Texture),
            "vuz/portal:0x4D000001 is of kind 0x4D; decoding it as texture anyway");
  EXPECT_EQ(show_kind_mismatch("vuz/portal", 0x06000001, ShowKind::Texture), std::nullopt);
  EXPECT_EQ(show_kind_mismatch("vuz/portal", 0x06000001, ShowKind::Raw), std::nullopt);
  EXPECT_EQ(show_kind_mismatch("vuz/portal", 0x0E00000E, ShowKind::SpellTable), std::nullopt);
  EXPECT_EQ(show_kind_mismatch("vuz/portal", 0x0E000004, ShowKind::SpellTable),
            "vuz/portal:0x0E000004 is a table other than the spell table (0x0E00000E); decoding it as the spell "
            "table anyway");
  EXPECT_EQ(show_kind_mismatch("vuz/portal", 0x01000001, ShowKind::SpellTable),
            "vuz/portal:0x01000001 is of kind model; decoding it as table anyway");
}

// Even empty input gives the closing offset line. The last row pads its missing hex columns so the
// text column stays aligned, and shows the non-printable 0x01 as '.'. The closing line holds the
// total length, 0x12 here, which is 18 bytes.
TEST(HexDumpTest, SixteenBytesALineWithTheirText) {
  EXPECT_EQ(hex_dump({}), "00000000\n");
  Bytes bytes = to_bytes("0123456789abcdef\x01Z");
  EXPECT_EQ(hex_dump(bytes),
            "00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|\n"
            "00000010  01 5a                                             |.Z|\n"
            "00000012\n");
}

// The second argument is the format code, 41 here, which the JSON names P8. A paletted format is
// not a picture, and the refusal says why. The 300 data bytes appear only as their length, and
// both ids come out as 0x%08X strings.
TEST(RecordJsonTest, TextureShowsDataLengthAndIdsAsHex) {
  Texture t = testing::make_texture(0x06000001, 41, Bytes(300, std::byte{1}), 0x04000002);
  auto json = record_to_json(ShowKind::Texture, testing::build_texture(t));
  ASSERT_TRUE(json) << json.error();
  EXPECT_EQ((*json)["id"], "0x06000001");
  EXPECT_EQ((*json)["source_data"]["length"], 300);
  EXPECT_EQ((*json)["default_palette_id"], "0x04000002");
  EXPECT_EQ((*json)["format"], "P8");
  EXPECT_EQ((*json)["picture"], false);
  EXPECT_THAT((*json)["picture_refusal"].get<std::string>(), ::testing::HasSubstr("paletted"));
}

// An 8-byte texture of 4 by 4 pixels named DXT1 fills one DXT1 block, so it decodes to a picture
// and its refusal is null. A format code with no name is shown as hex (0x77) and is not a picture.
TEST(RecordJsonTest, TextureNamesItsFormatAndWhetherItIsAPicture) {
  Texture dxt1 = testing::make_texture(0x06000002, 0x31545844, Bytes(8));
  dxt1.width = dxt1.height = 4;
  auto json = record_to_json(ShowKind::Texture, testing::build_texture(dxt1));
  ASSERT_TRUE(json) << json.error();
  EXPECT_EQ((*json)["format"], "DXT1");
  EXPECT_EQ((*json)["picture"], true);
  EXPECT_TRUE((*json)["picture_refusal"].is_null());
  auto unknown = record_to_json(ShowKind::Texture, testing::build_texture(testing::make_texture(6, 0x77, Bytes(4))));
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)["format"], "0x77");
  EXPECT_EQ((*unknown)["picture"], false);
}

// The kinematics asset is written with its own writer, so the decoder reads real bytes. One cycle
// has a velocity with a NaN x and has no omega, and both must come out as JSON null.
TEST(RecordJsonTest, NonFiniteFloatsBecomeNull) {
  MotionKinematics k = MotionKinematics::create();
  auto table = MotionKinematicsTable::create(0x09000001, 0x80000003);
  table.cycles[0x00030007] = {Vector3{std::numeric_limits<float>::quiet_NaN(), 1.5f, 0.1f}, std::nullopt};
  k.tables.emplace(0x09000001, table);
  MemorySink sink;
  ASSERT_TRUE(k.write(sink));
  auto json = record_to_json(ShowKind::Kinematics, sink.bytes());
  ASSERT_TRUE(json) << json.error();
  // Ids used as object keys are written as the same 0x%08X strings as id fields.
  const auto& v = (*json)["tables"]["0x09000001"]["cycles"]["0x00030007"]["velocity"];
  EXPECT_TRUE(v["x"].is_null());
  EXPECT_EQ(v["y"], 1.5);
  // The shortest text that reads back to the float, not its double's digits.
  EXPECT_EQ(v["z"].dump(), "0.1");
  EXPECT_TRUE((*json)["tables"]["0x09000001"]["cycles"]["0x00030007"]["omega"].is_null());
}

// Three bytes run out while the id is being read. The reader's message and the field it was
// reading are joined, with a newline and an indent, into one error string. Eight zero bytes are
// refused by the surface-list decoder as well.
TEST(RecordJsonTest, DecodeFailureGivesTheWholeDescription) {
  auto json = record_to_json(ShowKind::LandblockInfo, testing::bytes_of({0xFE, 0xFF, 0xB4}));
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error(), "failed to fill whole buffer\n    While parsing field 'id' in LandblockInfo");
  EXPECT_FALSE(record_to_json(ShowKind::GfxSurfaces, Bytes(8)));
}

}  // namespace
}  // namespace kdr
