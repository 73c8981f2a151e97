// `kdr diff --patch-out` end to end through the executable, on two releases
// of the sample world made as users make them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "kelvadorin/testing/kdr_command.hpp"
#include "kelvadorin/testing/release_pair.hpp"
#include "kelvadorin/testing/release_table.hpp"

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
  EXPECT_THAT(applied.out, HasSubstr("target.kdr is now the archive "));
  EXPECT_THAT(applied.out, HasSubstr("apply.kdr leads to ("));
  EXPECT_THAT(applied.out, HasSubstr("every entry checked against its integrity manifest"));
  EXPECT_EQ(testing::read_file(*dir_ / "target.kdr"), testing::read_file(*dir_ / "new.kdr"));

  // The same patch again: the target already is the result.
  auto again = kdr("sync " + path("apply.kdr") + " " + path("target.kdr"));
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr("target.kdr already is the archive"));
  EXPECT_EQ(testing::read_file(*dir_ / "target.kdr"), testing::read_file(*dir_ / "new.kdr"));

  // Another archive (the patch itself is one): refused, untouched.
  std::filesystem::copy_file(*dir_ / "apply.kdr", *dir_ / "other.kdr", std::filesystem::copy_options::overwrite_existing);
  auto refused = kdr("sync " + path("apply.kdr") + " " + path("other.kdr"));
  EXPECT_NE(refused.status, 0);
  EXPECT_THAT(refused.err, HasSubstr("other.kdr is not the archive this patch was made for"));
  EXPECT_TRUE(testing::read_file(*dir_ / "other.kdr") == testing::read_file(*dir_ / "apply.kdr"));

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

// The release table: the build writes it once (KDR_RELEASE_TABLE) for every
// front end; run alone, the test makes its own.
std::vector<testing::ReleaseTableCase> release_table(const testing::TempDir& scratch) {
  std::filesystem::path dir;
  if (const char* built = std::getenv("KDR_RELEASE_TABLE"); built && std::filesystem::exists(std::filesystem::path(built) / "cases.tsv")) {
    dir = built;
  } else {
    auto made = testing::make_release_table(scratch / "table", KDR_BINARY, KDR_SAMPLE_WORLD);
    EXPECT_TRUE(made) << made.error().display();
    dir = scratch / "table";
  }
  std::vector<testing::ReleaseTableCase> cases;
  std::istringstream lines(testing::read_file(dir / "cases.tsv"));
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream row(line);
    for (std::string field; std::getline(row, field, '\t');) fields.push_back(field);
    if (fields.size() == 4) cases.push_back({fields[0], dir / fields[1], dir / fields[2], dir / fields[3]});
  }
  return cases;
}

// Every patch applies to the archive it was made for and gives the newer
// one byte for byte, through a dry run that says it would; applied again it
// leaves the result as it is; and the base named as a seed serves a target
// that is not there yet.
TEST(PatchReleaseTableTest, EveryPatchAppliesToItsBase) {
  testing::TempDir scratch;
  const auto cases = release_table(scratch);
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto target = scratch / "target.kdr";
    std::filesystem::copy_file(c.old_archive, target, std::filesystem::copy_options::overwrite_existing);
    const std::string patch = quoted(c.patch);
    auto dry = testing::run_kdr("sync --dry-run " + patch + " " + quoted(target), scratch.path());
    EXPECT_EQ(dry.status, 0) << dry.err;
    auto applied = testing::run_kdr("sync " + patch + " " + quoted(target), scratch.path());
    ASSERT_EQ(applied.status, 0) << applied.err;
    EXPECT_THAT(applied.out, HasSubstr("is now the archive " + c.patch.string() + " leads to ("));
    auto same = testing::run_command("cmp " + quoted(c.new_archive) + " " + quoted(target), scratch.path());
    ASSERT_EQ(same.status, 0) << same.out;

    auto again = testing::run_kdr("sync " + patch + " " + quoted(target), scratch.path());
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_THAT(again.out, HasSubstr("already is the archive"));
    EXPECT_EQ(testing::run_command("cmp " + quoted(c.new_archive) + " " + quoted(target), scratch.path()).status, 0);

    std::filesystem::remove(target);
    auto seeded = testing::run_kdr("sync --seed " + quoted(c.old_archive) + " " + patch + " " + quoted(target),
                                   scratch.path());
    ASSERT_EQ(seeded.status, 0) << seeded.err;
    EXPECT_EQ(testing::run_command("cmp " + quoted(c.new_archive) + " " + quoted(target), scratch.path()).status, 0);
  }
}

}  // namespace
}  // namespace kdr
