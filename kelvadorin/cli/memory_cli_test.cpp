// End-to-end tests of kdr under a memory limit: entries and indexes larger
// than the memory kdr may use are streamed, and running out of memory ends
// in a message naming what kdr was doing, never in an abort.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kelvadorin/testing/kdr_command.hpp"
#include "kelvadorin/testing/large_archive.hpp"
#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/testing/temp_dir.hpp"

namespace kdr {
namespace {


// kdr runs in well under this much address space; the archives below need far more to be held whole.
constexpr std::string_view kLimit = "ulimit -v 131072";  // 128 MiB
constexpr uint32_t kLargeEntry = 256u << 20;
constexpr uint32_t kManyEntries = 300'000;

class MemoryCliTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir;
    testing::write_archive_with_large_entry(path("large.kdr"), "vuz/portal", 0x06000001, kLargeEntry);
    testing::write_archive_with_many_entries(path("many.kdr"), "vuz/cell", kManyEntries);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's shadow memory does not fit under a memory limit";
#endif
  }
  static std::string path(std::string_view name) { return (*dir_ / name).string(); }
  static testing::CommandResult limited(const std::string& args, const std::string& reader = "cat >/dev/null") {
    return testing::run_kdr_piped(std::string(kLimit), args, reader, dir_->path());
  }

  static testing::TempDir* dir_;
};

testing::TempDir* MemoryCliTest::dir_ = nullptr;

TEST_F(MemoryCliTest, CatStreamsAnEntryLargerThanItsMemory) {
  auto r = limited("cat " + testing::quoted(path("large.kdr")) + " vuz/portal 0x06000001", "wc -c");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(std::stoull(r.out), kLargeEntry);
}

TEST_F(MemoryCliTest, VerifyStreamsAnEntryLargerThanItsMemory) {
  auto r = limited("verify " + testing::quoted(path("large.kdr")), "cat");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), path("large.kdr") + ": OK, 1 entry in 1 namespace, " +
                                                     std::to_string(kLargeEntry) + " bytes read back and verified\n");
}

TEST_F(MemoryCliTest, JsonListingStreamsAnIndexLargerThanItsMemoryWouldHold) {
  // The last object and the closing bracket show the array is complete.
  auto r = limited("ls --json " + testing::quoted(path("many.kdr")), "tail -n 10");
  EXPECT_EQ(r.status, 0) << r.err;
  auto last = nlohmann::json::parse("[" + r.out);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0]["file_id"], fmt::format("0x{:08X}", kManyEntries - 1));
  EXPECT_EQ(last[0]["storage"], "raw");
}

// A frame of run-length blocks: a few KiB on disk that truly decode to
// 1 GiB. The shard copies it as stored once it has decoded it piece by piece.
TEST_F(MemoryCliTest, ShardCopiesAnEntryLargerThanItsMemory) {
  constexpr uint32_t kSize = 1u << 30;
  testing::write_archive_with_stored_entry(path("huge-frame.kdr"), "vuz/portal", 0x0E00000E, 0x0E, true,
                                           testing::zero_run_frame(kSize, kSize), kSize);
  auto r = limited("shard -q " + testing::quoted(path("huge-frame.kdr")) + " -o " + testing::quoted(path("boot.kdr")));
  EXPECT_EQ(r.status, 0) << r.err;
  auto ls = limited("ls --json " + testing::quoted(path("boot.kdr")), "cat");
  // The shard holds the entry and, by default, an integrity manifest hashed
  // on the way through, with its index page map.
  auto listed = nlohmann::json::parse(ls.out);
  ASSERT_EQ(listed.size(), 3u) << ls.out;
  EXPECT_EQ(listed[2]["namespace"], "vuz/portal");
  EXPECT_EQ(listed[2]["size"], kSize);
  EXPECT_EQ(listed[2]["storage"], "zstd");
}

// diff --json writes each difference as it finds it.
TEST_F(MemoryCliTest, DiffJsonStreamsMoreDifferencesThanItsMemoryWouldHold) {
  auto r = limited("diff --json " + testing::quoted(path("many.kdr")) + " " + testing::quoted(path("large.kdr")),
                   "tail -n 60");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.out.find(fmt::format("\"file_id\": \"0x{:08X}\"", kManyEntries - 1)), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"removed\": 300000"), std::string::npos) << r.out;
}

TEST_F(MemoryCliTest, RunningOutOfMemoryNamesWhatKdrWasDoing) {
  // show decodes a whole record, so this one cannot fit.
  auto r = limited("show " + testing::quoted(path("large.kdr")) + " vuz/portal 0x06000001 --as texture");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kdr: error: " + path("large.kdr") + ": vuz/portal:0x06000001: out of memory while reading it\n");
}

}  // namespace
}  // namespace kdr
