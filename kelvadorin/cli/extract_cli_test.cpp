// End-to-end tests of `kdr extract` and of writing its folder back with
// `kdr convert --from-extract`: refusing to write through a planted link or
// over the archive, the same files for every --jobs count and with --no-sync, one extraction
// into a folder at a time, and editing the folder before writing it back.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kelvadorin/testing/archive_builder.hpp"
#include "kelvadorin/testing/kdr_command.hpp"
#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/testing/temp_dir.hpp"

namespace kdr {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::quoted;
using testing::files_below;
using testing::read_file;
using testing::write_file;

// A directory symlink named "link" inside the destination points at a sibling folder. The
// archive's only namespace is also "link". Extract must exit 1 and leave the sibling holding only
// its original file.
TEST(ExtractCliTest, RefusesASymbolicLinkPlantedInTheFolderAndWritesNothingOutside) {
  testing::TempDir dir;
  fs::create_directories(dir / "dest");
  fs::create_directories(dir / "outside");
  write_file(dir / "outside" / "keep.bin", "outside");
  fs::create_directory_symlink(dir / "outside", dir / "dest" / "link");
  // The namespace name equals the symlink's name, so following the link would put this 4-byte
  // entry inside "outside".
  Bytes archive = testing::build_archive({{"link", 0x11, 0, Bytes(4, std::byte{'x'})}});
  write_file(dir / "a.kdr", as_chars(archive));

  auto r = testing::run_kdr("extract " + quoted(dir / "a.kdr") + " " + quoted(dir / "dest"), dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("kdr: error: refusing to extract into " + (dir / "dest" / "link").string() +
                               ": it is a symbolic link"));
  // Listing every name in the folder, not only re-reading keep.bin, also catches any new file
  // written through the link.
  std::vector<fs::path> outside;
  for (const auto& e : fs::directory_iterator(dir / "outside")) outside.push_back(e.path().filename());
  EXPECT_EQ(outside, std::vector<fs::path>{"keep.bin"});
  EXPECT_EQ(read_file(dir / "outside" / "keep.bin"), "outside");
}

// Threads and leaving the flush to the system change how the files are
// written, never what they hold.
TEST(ExtractCliTest, EveryJobsCountAndNoSyncWriteTheSameFilesAndManifest) {
  testing::TempDir dir;
  std::vector<testing::Resource> resources;
  // There are 30 entries over two namespaces: ids not divisible by 3 go to vuz/portal and the rest
  // to vuz/cell. Each payload is id*1500 copies of the byte id, so sizes run from 1500 to 45000
  // bytes and no two files are alike.
  for (uint32_t id = 1; id <= 30; ++id)
    resources.push_back({id % 3 ? "vuz/portal" : "vuz/cell", id, id % 4, Bytes(id * 1500, std::byte(id))});
  write_file(dir / "a.kdr", as_chars(testing::build_archive(resources)));
  std::map<std::string, std::string> first;
  int run = 0;
  // The four option sets cover a thread count, no-sync alone and both together; each one extracts
  // into its own folder, out1 to out4.
  for (const char* options : {"--jobs 1", "--jobs 3", "--no-sync", "--no-sync --jobs 1"}) {
    SCOPED_TRACE(options);
    const fs::path out = dir / fmt::format("out{}", ++run);
    auto r = testing::run_kdr("extract " + std::string(options) + " " + quoted(dir / "a.kdr") + " " + quoted(out),
                              dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("extracted 30 files"));
    auto files = files_below(out);
    // There are 31 files: the 30 entry files plus the manifest.json that extract writes beside
    // them.
    EXPECT_EQ(files.size(), 31u);
    // The first run's files become the reference, and each later run must match them exactly.
    if (first.empty())
      first = std::move(files);
    else
      EXPECT_TRUE(files == first);
  }
  // A job count of zero must fail, name the option, and not even create the destination folder.
  auto r = testing::run_kdr("extract --jobs 0 " + quoted(dir / "a.kdr") + " " + quoted(dir / "out0"), dir.path());
  EXPECT_NE(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("--jobs"));
  EXPECT_FALSE(fs::exists(dir / "out0"));
}

// Runs kdr and records a failure without stopping the test if it exits nonzero. It returns
// standard output and standard error joined, so callers can search for a message in either.
std::string kdr_ok(const std::string& args, const fs::path& scratch) {
  auto r = testing::run_kdr(args, scratch);
  EXPECT_EQ(r.status, 0) << args << ": " << r.err;
  return r.out + r.err;
}

// Extracts a four-entry archive that has a manifest, edits the folder, converts it back, and
// checks the change counts, that verify passes, and which ids cat can still read.
TEST(ExtractCliTest, AnEditedFolderConvertsToAnArchiveThatVerifies) {
  testing::TempDir dir;
  write_file(dir / "a.kdr", as_chars(testing::build_archive_with_manifest({
                                {"vuz/portal", 0x0E00000E, 0x0E, to_bytes("spells")},
                                {"vuz/portal", 0x0E000001, 0x0E, to_bytes("skills")},
                                {"vuz/portal", 0x0E000003, 0x0E, to_bytes("titles")},
                                {"vuz/portal", 0x0E000004, 0x0E, to_bytes("quests")},
                            })));
  kdr_ok("extract " + quoted(dir / "a.kdr") + " " + quoted(dir / "x"), dir.path());
  // "spells" becomes "spelLs": the size stays the same, so only the bytes differ.
  write_file(dir / "x/vuz/portal/0E00000E.bin", "spelLs");         // one byte
  write_file(dir / "x/vuz/portal/0E000001.bin", "skills, more");   // the size
  write_file(dir / "x/vuz/portal/0E000005.bin", "new");            // added
  fs::remove(dir / "x/vuz/portal/0E000003.bin");                   // removed
  const std::string out = kdr_ok("convert --from-extract " + quoted(dir / "x") + " -o " + quoted(dir / "b.kdr"), dir.path());
  // The two edits count as changed, 0E000005.bin as added and the deleted 0E000003.bin as removed.
  EXPECT_THAT(out, HasSubstr("  2 changed, 1 added, 1 removed; integrity manifest computed afresh\n"));
  EXPECT_THAT(kdr_ok("verify " + quoted(dir / "b.kdr"), dir.path()), HasSubstr(": OK, 5 entries"));
  // The added file is read back under the id in its file name; the removed id makes cat exit
  // nonzero.
  EXPECT_EQ(kdr_ok("cat " + quoted(dir / "b.kdr") + " vuz/portal 0x0E000005", dir.path()), "new");
  EXPECT_NE(testing::run_kdr("cat " + quoted(dir / "b.kdr") + " vuz/portal 0x0E000003", dir.path()).status, 0);

  // Untouched, the folder gives back the archive it came from.
  kdr_ok("extract " + quoted(dir / "a.kdr") + " " + quoted(dir / "y"), dir.path());
  EXPECT_THAT(kdr_ok("convert --from-extract " + quoted(dir / "y") + " -o " + quoted(dir / "c.kdr"), dir.path()),
              HasSubstr("unchanged since the extraction"));
  // The check is byte-for-byte equality with a.kdr, not just a passing verify.
  EXPECT_EQ(read_file(dir / "c.kdr"), read_file(dir / "a.kdr"));
}

// Deletes the entry of type id 0x00000009 from an extracted sample-world archive and converts the
// folder back. The core asset must then equal the one from a fresh conversion of the remaining
// portal files and differ from the original's.
TEST(ExtractCliTest, TheKinematicsAssetIsDerivedAgainFromChangedRecords) {
  testing::TempDir dir;
  ASSERT_EQ(testing::run_sample_world(quoted(dir / "world"), dir.path()).status, 0);
  const std::string inputs = "--portal " + quoted(dir / "world/client_portal.dat") + " --cell " +
                             quoted(dir / "world/client_cell_1.dat");
  kdr_ok("convert -q --integrity " + inputs + " -o " + quoted(dir / "a.kdr"), dir.path());
  kdr_ok("extract " + quoted(dir / "a.kdr") + " " + quoted(dir / "x"), dir.path());
  // A motion table goes: the asset must be the one convert derives without it.
  std::string table;
  // manifest.json lists each entry's type id as a "0x%08X" string and its file path relative to
  // the folder; the loop keeps the last match.
  const auto manifest = nlohmann::json::parse(read_file(dir / "x/manifest.json"));
  for (const auto& row : manifest["entries"])
    if (row["type_id"] == "0x00000009") table = row["file"].get<std::string>();
  // Without a matching entry nothing would be removed and the later comparisons would prove
  // nothing.
  ASSERT_FALSE(table.empty());
  fs::remove(dir / "x" / table);
  fs::create_directories(dir / "loose");
  // The copy is made after the removal, so the fresh conversion reads exactly the portal files the
  // folder still holds.
  fs::copy(dir / "x/vuz/portal", dir / "loose/portal");
  const std::string out = kdr_ok("convert --from-extract " + quoted(dir / "x") + " -o " + quoted(dir / "b.kdr"), dir.path());
  EXPECT_THAT(out, HasSubstr("0 changed, 0 added, 1 removed; kinematics asset derived again; integrity manifest computed afresh"));
  EXPECT_THAT(kdr_ok("verify " + quoted(dir / "b.kdr"), dir.path()), HasSubstr(": OK"));
  kdr_ok("convert -q --portal " + quoted(dir / "loose/portal") + " -o " + quoted(dir / "fresh.kdr"), dir.path());
  // Appended to cat's arguments, this picks the asset by namespace and id.
  const std::string asset = " kelvadorin/core 0x4D4F544B";
  EXPECT_EQ(kdr_ok("cat " + quoted(dir / "b.kdr") + asset, dir.path()),
            kdr_ok("cat " + quoted(dir / "fresh.kdr") + asset, dir.path()));
  // Differing from a.kdr shows the asset was derived again rather than carried over unchanged.
  EXPECT_NE(kdr_ok("cat " + quoted(dir / "b.kdr") + asset, dir.path()),
            kdr_ok("cat " + quoted(dir / "a.kdr") + asset, dir.path()));
}

// First checks that convert will not read through a symlinked namespace folder, then that it will
// not overwrite an input file reached through a hard link.
TEST(ExtractCliTest, ConvertReadsNoLinkInTheFolderAndReplacesNoFileItRead) {
  testing::TempDir dir;
  write_file(dir / "a.kdr", as_chars(testing::build_archive({{"vuz/portal", 0x0E00000E, 0x0E, to_bytes("spells")}})));
  kdr_ok("extract " + quoted(dir / "a.kdr") + " " + quoted(dir / "x"), dir.path());
  fs::create_directories(dir / "elsewhere");
  fs::rename(dir / "x/vuz/portal", dir / "elsewhere/portal");
  // The namespace folder is moved away and a symlink to it is left in its place; the output then
  // names a file inside the moved folder.
  fs::create_directory_symlink(dir / "elsewhere/portal", dir / "x/vuz/portal");
  auto r = testing::run_kdr("convert --from-extract " + quoted(dir / "x") + " -o " +
                                quoted(dir / "elsewhere/portal/0E00000E.bin"), dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("refusing to read " + (dir / "x/vuz/portal").string() + ": it is a symbolic link"));
  // The file that the output path named still holds its payload.
  EXPECT_EQ(read_file(dir / "elsewhere/portal/0E00000E.bin"), "spells");

  // A hard link of a file read is the same file under another name.
  fs::remove(dir / "x/vuz/portal");
  fs::rename(dir / "elsewhere/portal", dir / "x/vuz/portal");
  // The output path and an input file now share one inode under two names, so comparing paths
  // alone would not catch it.
  fs::create_hard_link(dir / "x/vuz/portal/0E00000E.bin", dir / "elsewhere/linked.kdr");
  r = testing::run_kdr("convert --from-extract " + quoted(dir / "x") + " -o " + quoted(dir / "elsewhere/linked.kdr"),
                       dir.path());
  EXPECT_EQ(r.status, 1);
  // The input file keeps its payload after the refusal.
  EXPECT_THAT(r.err, HasSubstr("is the same file as input " + (dir / "x/vuz/portal/0E00000E.bin").string()));
  EXPECT_EQ(read_file(dir / "x/vuz/portal/0E00000E.bin"), "spells");
}

TEST(ExtractCliTest, ExtractNeverReplacesTheArchiveItReads) {
  const Bytes archive = testing::build_archive({{"x", 0x1, 0, to_bytes("one")}, {"y", 0x2, 0, to_bytes("two")}});
  // Puts the archive exactly where extract would write: first at the manifest's path, then at the
  // file for entry 0x2 of namespace y.
  for (const char* at : {"manifest.json", "y/00000002.bin"}) {
    SCOPED_TRACE(at);
    testing::TempDir dir;
    fs::create_directories(dir / "d/y");
    // d/y is created beforehand so the second case can place the archive at y/00000002.bin.
    write_file(dir / "d" / at, as_chars(archive));
    auto r = testing::run_kdr("extract " + quoted(dir / "d" / at) + " " + quoted(dir / "d"), dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("refusing to extract into " + (dir / "d" / at).string() +
                                 ": it is the archive being extracted"));
    // The refusal leaves the archive's bytes untouched.
    EXPECT_EQ(read_file(dir / "d" / at), std::string(as_chars(archive)));
  }
}

// A failing extraction over an earlier one must not leave that earlier manifest.json behind, so
// convert --from-extract cannot pair a.kdr's manifest with b.kdr's partly written files.
TEST(ExtractCliTest, AFailedExtractionLeavesNoManifestOfAnotherArchive) {
  testing::TempDir dir;
  write_file(dir / "a.kdr", as_chars(testing::build_archive({{"a", 0x1, 0, to_bytes("old")}})));
  // b's second namespace cannot be written: its folder's name is taken by a file.
  write_file(dir / "b.kdr", as_chars(testing::build_archive({{"a", 0x1, 0, to_bytes("new")}, {"b", 0x2, 0, to_bytes("x")}})));
  kdr_ok("extract " + quoted(dir / "a.kdr") + " " + quoted(dir / "d"), dir.path());
  // A plain file named "b" takes the name that b.kdr's second namespace folder needs.
  write_file(dir / "d/b", "in the way");
  EXPECT_EQ(testing::run_kdr("extract " + quoted(dir / "b.kdr") + " " + quoted(dir / "d"), dir.path()).status, 1);
  EXPECT_FALSE(fs::exists(dir / "d/manifest.json"));
  auto r = testing::run_kdr("convert --from-extract " + quoted(dir / "d") + " -o " + quoted(dir / "c.kdr"), dir.path());
  EXPECT_EQ(r.status, 1);
  // With no manifest left, convert fails when it tries to read it.
  EXPECT_THAT(r.err, HasSubstr("manifest.json: cannot read it"));
}

// While an exclusive flock is held on the destination folder, both an extract into it and a
// convert from it fail. Once the lock is released, convert reproduces a.kdr exactly.
TEST(ExtractCliTest, OneExtractionIntoAFolderAtATime) {
  testing::TempDir dir;
  write_file(dir / "a.kdr", as_chars(testing::build_archive({{"a", 0x1, 0, to_bytes("one")}})));
  kdr_ok("extract " + quoted(dir / "a.kdr") + " " + quoted(dir / "d"), dir.path());
  // Another extraction's lock, as it holds it while it writes.
  const int held = ::open((dir / "d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // LOCK_NB makes this assertion fail at once, instead of blocking, if the lock is already taken.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  auto r = testing::run_kdr("extract " + quoted(dir / "a.kdr") + " " + quoted(dir / "d"), dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("another kdr extract is writing into it"));
  r = testing::run_kdr("convert --from-extract " + quoted(dir / "d") + " -o " + quoted(dir / "c.kdr"), dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("kdr extract is writing into it"));
  ::close(held);
  // With the lock gone, the same convert succeeds.
  kdr_ok("convert --from-extract " + quoted(dir / "d") + " -o " + quoted(dir / "c.kdr"), dir.path());
  EXPECT_EQ(read_file(dir / "c.kdr"), read_file(dir / "a.kdr"));
}

// Under a memory limit, through the executable.
class RepackMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's shadow memory does not fit under a memory limit";
#endif
  }
  testing::TempDir dir_;
};

// The manifest is 64 MiB of '['. With virtual memory capped by ulimit -v at 393216 KiB (384 MiB),
// kdr must stop with the nesting-depth error rather than run out of memory.
TEST_F(RepackMemoryTest, ADeeplyNestedManifestIsRefusedWithinTheMemoryOfItsSize) {
  fs::create_directories(dir_ / "x");
  write_file(dir_ / "x/manifest.json", std::string(64u << 20, '['));
  auto r = testing::run_kdr_piped("ulimit -v 393216", "convert --from-extract " + quoted(dir_ / "x") + " -o " +
                                                          quoted(dir_ / "out.kdr"),
                                  "cat", dir_.path());
  EXPECT_EQ(r.status, 1);
  // The limit is 16 levels, so the refusal comes after reading only a few bytes of the brackets.
  EXPECT_THAT(r.err, HasSubstr("manifest.json: values are nested deeper than 16 levels"));
}

}  // namespace
}  // namespace kdr
