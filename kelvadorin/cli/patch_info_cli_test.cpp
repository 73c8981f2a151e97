// What the read commands say of a patch archive: `info` names the base it
// applies to and what it makes, `ls` gives a delta the delta's kind rather
// than the kind of the record it rebuilds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kelvadorin/testing/kdr_command.hpp"
#include "kelvadorin/testing/release_pair.hpp"

namespace kdr {
namespace {

using ::testing::HasSubstr;

class PatchInfoCliTest : public testing::SampleWorldSuite {
 protected:
  static void SetUpTestSuite() {
    SampleWorldSuite::SetUpTestSuite();
    auto pair = testing::make_release_pair(*dir_ / "world.kdr", dir_->path(), {.changed_fraction = 0.05});
    ASSERT_TRUE(pair) << pair.error().display();
    auto made = kdr("diff -q " + path("old.kdr") + " " + path("new.kdr") + " --patch-out " + path("patch.kdr"));
    ASSERT_EQ(made.status, 1) << made.err;
  }
};

TEST_F(PatchInfoCliTest, InfoNamesTheBaseAndWhatThePatchCarries) {
  auto r = kdr("info --json " + path("patch.kdr"));
  ASSERT_EQ(r.status, 0) << r.err;
  const auto doc = nlohmann::json::parse(r.out);
  ASSERT_TRUE(doc.contains("patch")) << r.out;
  const auto& patch = doc["patch"];
  EXPECT_EQ(patch["base"]["length"].get<uint64_t>(), std::filesystem::file_size(*dir_ / "old.kdr"));
  EXPECT_EQ(patch["base"]["index_xxh3_64"].get<std::string>().size(), 16u);
  // What it makes is named by its head, though its body needs the base.
  EXPECT_EQ(patch["result"]["length"].get<uint64_t>(), std::filesystem::file_size(*dir_ / "new.kdr"));
  EXPECT_GT(patch["deltas"].get<uint64_t>(), 0u);
  EXPECT_EQ(patch["whole"].get<uint64_t>() + patch["deltas"].get<uint64_t>() + 2, doc["entries"].get<uint64_t>());

  auto text = kdr("info " + path("patch.kdr"));
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_THAT(text.out, HasSubstr(fmt::format("patch          for an archive of {} bytes (index XXH3-64 ",
                                              std::filesystem::file_size(*dir_ / "old.kdr"))));
  EXPECT_THAT(text.out, HasSubstr("makes          "));
  EXPECT_THAT(text.out, HasSubstr(fmt::format(" whole, {} delta", patch["deltas"].get<uint64_t>())));

  // An archive that is no patch says nothing of patches.
  auto plain = kdr("info --json " + path("new.kdr"));
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_FALSE(nlohmann::json::parse(plain.out).contains("patch"));
}

TEST_F(PatchInfoCliTest, LsGivesADeltaTheDeltasKind) {
  auto info = kdr("info --json " + path("patch.kdr"));
  ASSERT_EQ(info.status, 0) << info.err;
  const uint64_t deltas = nlohmann::json::parse(info.out)["patch"]["deltas"].get<uint64_t>();
  auto listed = kdr("ls --json " + path("patch.kdr"));
  ASSERT_EQ(listed.status, 0) << listed.err;
  uint64_t marked = 0;
  std::set<std::string> delta_keys;
  for (const auto& e : nlohmann::json::parse(listed.out))
    if (e["kind"] == "patch-delta") {
      ++marked;
      delta_keys.insert(e["namespace"].get<std::string>() + " " + e["file_id"].get<std::string>());
    }
  EXPECT_EQ(marked, deltas);
  // A listing by kind leaves the deltas out: none is a record of that kind.
  for (const char* kind : {"texture", "setup", "table", "model"}) {
    auto by_kind = kdr(std::string("ls --json --kind ") + kind + " " + path("patch.kdr"));
    ASSERT_EQ(by_kind.status, 0) << by_kind.err;
    for (const auto& e : nlohmann::json::parse(by_kind.out))
      EXPECT_FALSE(delta_keys.contains(e["namespace"].get<std::string>() + " " + e["file_id"].get<std::string>()))
          << kind;
  }
  // The archive it makes lists the same keys with their own kinds.
  auto made = kdr("ls --json " + path("new.kdr"));
  ASSERT_EQ(made.status, 0) << made.err;
  for (const auto& e : nlohmann::json::parse(made.out)) EXPECT_NE(e["kind"], "patch-delta");

  // show says a delta is part of a patch instead of decoding it as its type id says.
  ASSERT_FALSE(delta_keys.empty());
  auto shown = kdr("show " + path("patch.kdr") + " " + *delta_keys.begin());
  EXPECT_NE(shown.status, 0);
  EXPECT_THAT(shown.err, HasSubstr(" is part of a patch: a change of the base archive's entry"));
}

}  // namespace
}  // namespace kdr
