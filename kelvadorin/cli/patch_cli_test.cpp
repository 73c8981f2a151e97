// `kdr diff --patch-out` end to end through the executable, on two releases
// of the sample world made as users make them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelvadorin/testing/kdr_command.hpp"
#include "kelvadorin/testing/release_pair.hpp"

namespace kdr {
namespace {

using ::testing::HasSubstr;
using testing::quoted;

class PatchCliTest : public testing::SampleWorldSuite {
 protected:
  static void SetUpTestSuite() {
    SampleWorldSuite::SetUpTestSuite();
    auto pair = testing::make_release_pair(*dir_ / "world.kdr", dir_->path(), {.changed_fraction = 0.05});
    ASSERT_TRUE(pair) << pair.error().display();
  }
  static std::string old_kdr() { return path("old.kdr"); }
  static std::string new_kdr() { return path("new.kdr"); }
};

TEST_F(PatchCliTest, DiffWritesAPatchEveryReadCommandReads) {
  auto r = kdr("diff -q " + old_kdr() + " " + new_kdr() + " --patch-out " + path("patch.kdr"));
  ASSERT_EQ(r.status, 1) << r.err;  // the archives differ
  EXPECT_THAT(r.out, HasSubstr(" changed, "));
  EXPECT_THAT(r.out, HasSubstr("patch.kdr: "));
  EXPECT_THAT(r.out, HasSubstr(" as changes of the old entries, "));
  EXPECT_THAT(r.out, HasSubstr(" left to the old archive; "));

  auto verified = kdr("verify " + path("patch.kdr"));
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  auto listed = kdr("ls --kind patch " + path("patch.kdr"));
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr("kelvadorin/core"));
  EXPECT_THAT(listed.out, HasSubstr("0x50415443"));
}

TEST_F(PatchCliTest, APatchOfIdenticalArchivesCarriesNothing) {
  auto r = kdr("diff -q " + archive() + " " + old_kdr() + " --patch-out " + path("same.kdr"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("same.kdr: nothing to carry, all "));
  EXPECT_LT(std::filesystem::file_size(*dir_ / "same.kdr"), std::filesystem::file_size(*dir_ / "world.kdr") / 10);
}

TEST_F(PatchCliTest, RefusalsNameWhatIsWrong) {
  auto bare = kdr("convert -q --no-integrity --portal " + path("world/client_portal.dat") + " --cell " +
                  path("world/client_cell_1.dat") + " -o " + path("bare.kdr"));
  ASSERT_EQ(bare.status, 0) << bare.err;
  const std::string before = testing::read_file(*dir_ / "new.kdr");
  struct Case {
    std::string args;
    std::string message;
  } cases[] = {
      {"diff " + old_kdr() + " " + path("bare.kdr") + " --patch-out " + path("p.kdr"),
       "bare.kdr has no integrity manifest, which a patch needs"},
      {"diff " + old_kdr() + " " + new_kdr() + " --patch-out " + new_kdr(), "new.kdr"},
      {"diff --json " + old_kdr() + " " + new_kdr() + " --patch-out " + path("p.kdr"), "excludes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = kdr(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_FALSE(std::filesystem::exists(*dir_ / "p.kdr"));
  }
  EXPECT_EQ(testing::read_file(*dir_ / "new.kdr"), before);
}

// Applying: `kdr sync PATCH TARGET` makes the base into the newer archive,
// refuses any other target without touching it, and leaves a target that
// already is the result as it was.
TEST_F(PatchCliTest, SyncAppliesAPatchToItsBaseOnly) {
  auto made = kdr("diff -q " + old_kdr() + " " + new_kdr() + " --patch-out " + path("apply.kdr"));
  ASSERT_EQ(made.status, 1) << made.err;
  std::filesystem::copy_file(*dir_ / "old.kdr", *dir_ / "target.kdr", std::filesystem::copy_options::overwrite_existing);
  auto applied = kdr("sync " + path("apply.kdr") + " " + path("target.kdr"));
  ASSERT_EQ(applied.status, 0) << applied.err;
  EXPECT_THAT(applied.out, HasSubstr("byte for byte"));
  EXPECT_EQ(testing::read_file(*dir_ / "target.kdr"), testing::read_file(*dir_ / "new.kdr"));

  // The same patch again: the target is no longer its base.
  auto again = kdr("sync " + path("apply.kdr") + " " + path("target.kdr"));
  EXPECT_NE(again.status, 0);
  EXPECT_THAT(again.err, HasSubstr("target.kdr"));
  EXPECT_EQ(testing::read_file(*dir_ / "target.kdr"), testing::read_file(*dir_ / "new.kdr"));

  // Identical archives: nothing to do, and it says so.
  auto same = kdr("diff -q " + archive() + " " + old_kdr() + " --patch-out " + path("same-apply.kdr"));
  ASSERT_EQ(same.status, 0) << same.err;
  std::filesystem::copy_file(*dir_ / "world.kdr", *dir_ / "same-target.kdr",
                             std::filesystem::copy_options::overwrite_existing);
  auto noop = kdr("sync " + path("same-apply.kdr") + " " + path("same-target.kdr"));
  ASSERT_EQ(noop.status, 0) << noop.err;
  EXPECT_THAT(noop.out, HasSubstr("already is"));
  EXPECT_EQ(testing::read_file(*dir_ / "same-target.kdr"), testing::read_file(*dir_ / "world.kdr"));
}

}  // namespace
}  // namespace kdr
