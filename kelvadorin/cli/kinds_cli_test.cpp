// Record kinds through kdr: every option that takes a kind takes the same
// names and type ids, and the listings name each entry's kind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "kelvadorin/testing/kdr_command.hpp"
#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/testing/temp_dir.hpp"

namespace kdr {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using testing::quoted;
using testing::read_file;

// The sample world converted once for every test of the suite.
class KindsCliTest : public testing::SampleWorldSuite {};

// For each spelling of a kind, the expected result is the set of rows the full JSON listing gives
// for its type id. --kind and --type must both return exactly those rows in the same order.
// extract --type must write exactly those entries, which are compared through its manifest.json.
TEST_F(KindsCliTest, EveryKindOptionTakesANameOrATypeId) {
  const auto all = nlohmann::json::parse(kdr("ls --json " + archive()).out);
  // Names, hex with 0x, 0X or no prefix, and the bare forms "2" and "0E" each map to one type id.
  // "0E" without a prefix reads as hex 0x0E.
  struct Case {
    std::string text;
    std::string type_id;
  } cases[] = {
      {"setup", "0x00000002"},      {"0x02", "0x00000002"},          {"2", "0x00000002"},
      {"texture", "0x00000006"},    {"0X6", "0x00000006"},           {"table", "0x0000000E"},
      {"0E", "0x0000000E"},         {"landblock-info", "0x000000FE"}, {"0xfe", "0x000000FE"},
      {"kinematics", "0xFFFFFF01"}, {"0xFFFFFF01", "0xFFFFFF01"},
  };
  // Numbers the extract folders so that each case writes to a new one.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    nlohmann::json expected = nlohmann::json::array();
    // Keys are the namespace and file id joined by a space, the same form used for the manifest
    // rows below.
    std::set<std::string> ids;
    for (const auto& row : all)
      if (row["type_id"] == c.type_id) {
        expected.push_back(row);
        ids.insert(row["namespace"].get<std::string>() + " " + row["file_id"].get<std::string>());
      }
    // Guards against a vacuous pass: the sample world must hold at least one record of each type
    // tested.
    ASSERT_FALSE(expected.empty());
    for (const char* option : {"--kind", "--type"}) {
      auto r = kdr("ls --json " + std::string(option) + " " + c.text + " " + archive());
      ASSERT_EQ(r.status, 0) << option << ": " << r.err;
      EXPECT_EQ(nlohmann::json::parse(r.out), expected) << option;
    }
    const fs::path out = *dir_ / ("extracted" + std::to_string(n++));
    auto r = kdr("extract " + archive() + " " + quoted(out) + " --type " + c.text);
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> extracted;
    const auto manifest = nlohmann::json::parse(read_file(out / "manifest.json"));
    for (const auto& row : manifest["entries"])
      extracted.insert(row["namespace"].get<std::string>() + " " + row["file_id"].get<std::string>());
    EXPECT_EQ(extracted, ids);
  }
}

TEST_F(KindsCliTest, ListingsNameEachEntrysKindBesideItsTypeId) {
  const auto all = nlohmann::json::parse(kdr("ls --json " + archive()).out);
  std::map<std::string, nlohmann::json> kind_of_type;
  for (const auto& row : all) {
    // Every row must carry a kind field, even when its value is null.
    ASSERT_TRUE(row.contains("kind")) << row.dump();
    // The map keeps one kind per type id; a later row of the same type overwrites an earlier one.
    kind_of_type[row["type_id"]] = row["kind"];
  }
  EXPECT_EQ(kind_of_type["0x00000002"], "setup");
  EXPECT_EQ(kind_of_type["0x00000006"], "texture");
  EXPECT_EQ(kind_of_type["0x000000FF"], "landblock");
  EXPECT_EQ(kind_of_type["0xFFFFFF01"], "kinematics");
  // A type id of no named kind lists with a null kind.
  for (const auto& [type_id, kind] : kind_of_type) {
    if (!kind.is_null()) {
      // The name reads back as the same type id.
      auto by_name = kdr("ls --jsonl --kind " + kind.get<std::string>() + " " + archive());
      // --jsonl writes one object per line, so only the first line is parsed. It must carry the
      // type id that the kind was read from.
      EXPECT_EQ(nlohmann::json::parse(by_name.out.substr(0, by_name.out.find('\n')))["type_id"], type_id);
    }
  }
  auto lines = kdr("ls --jsonl --type setup " + archive());
  EXPECT_EQ(nlohmann::json::parse(lines.out.substr(0, lines.out.find('\n')))["kind"], "setup");
}

// Every form here is a usage error: status 2, nothing on standard output, and a message that
// begins with the command, the option and the rejected text. Near misses get a suggestion.
// 0x100000000 does not fit in 32 bits and is refused as an unknown kind.
TEST_F(KindsCliTest, AnUnknownKindIsRefusedAlikeByEveryOption) {
  const std::string out = quoted(*dir_ / "refused");
  struct Case {
    std::string args;
    std::string first_line;
  } cases[] = {
      {"ls " + archive() + " --kind sprite", "kdr: error: ls: --kind: unknown record kind 'sprite'; kinds: model, "},
      {"ls " + archive() + " --type sprite", "kdr: error: ls: --type: unknown record kind 'sprite'; kinds: model, "},
      {"extract " + archive() + " " + out + " --type sprite",
       "kdr: error: extract: --type: unknown record kind 'sprite'; kinds: model, "},
      {"show " + archive() + " vuz/portal 0x02000001 --as sprite", "kdr: error: unknown record kind 'sprite'; "},
      {"ls " + archive() + " --kind gfx-surfaces",
       "kdr: error: ls: --kind: unknown record kind 'gfx-surfaces' (did you mean 'model'?); kinds: "},
      {"extract " + archive() + " " + out + " --type spell-table",
       "kdr: error: extract: --type: unknown record kind 'spell-table' (did you mean 'table'?); kinds: "},
      {"ls " + archive() + " --type 0x100000000", "kdr: error: ls: --type: unknown record kind '0x100000000'; kinds: "},
  };
  for (const auto& c : cases) {
    auto r = kdr(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_THAT(r.err, StartsWith(c.first_line)) << c.args;
    EXPECT_EQ(r.out, "") << c.args;
  }
  // The extract cases must fail before creating their destination folder.
  EXPECT_FALSE(fs::exists(*dir_ / "refused"));
}

}  // namespace
}  // namespace kdr
