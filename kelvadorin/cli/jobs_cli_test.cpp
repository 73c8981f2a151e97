// `--jobs N`: what convert, shard and verify produce never depends on the
// number of threads, and the default is one per processor kdr may run on.
#include <gtest/gtest.h>

#include "kelvadorin/testing/kdr_command.hpp"
#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/testing/temp_dir.hpp"

namespace kdr {
namespace {

using testing::quoted;
using testing::read_file;
using testing::run_kdr;

// Each mode is converted with and without the manifest and compression at 1, 2, 3 and 8 jobs, and
// every output must match the one-job bytes exactly.
TEST(JobsCliTest, ConvertWritesTheSameBytesForEveryCount) {
  testing::TempDir dir;
  auto made = testing::run_sample_world(quoted(dir / "world"), dir.path());
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string inputs =
      "--portal " + quoted(dir / "world" / "client_portal.dat") + " --cell " + quoted(dir / "world" / "client_cell_1.dat");
  for (const char* mode : {"full", "pruned", "micro"}) {
    for (const char* extra : {"", " --integrity", " --integrity --no-compress"}) {
      const std::string what = std::string(mode) + extra;
      std::string first;
      // The list starts at 1, so `first` is filled before any comparison; starting elsewhere would
      // compare against an empty string.
      for (int jobs : {1, 2, 3, 8}) {
        const auto out = dir / ("jobs" + std::to_string(jobs) + ".kdr");
        auto r = run_kdr("convert -q " + inputs + " --mode " + mode + extra + " --jobs " + std::to_string(jobs) +
                             " -o " + quoted(out),
                         dir.path());
        ASSERT_EQ(r.status, 0) << what << ": " << r.err;
        const std::string bytes = read_file(out);
        if (jobs == 1) {
          // An empty one-job output would let every later comparison pass without checking
          // anything.
          ASSERT_FALSE(bytes.empty()) << what;
          first = bytes;
        } else {
          // EXPECT_TRUE on the comparison prints only the expression on failure, where EXPECT_EQ
          // would print both whole archives.
          EXPECT_TRUE(bytes == first) << what << " with --jobs " << jobs;
        }
      }
    }
  }
}

// A shard's bytes, and verify's report on an archive with damaged entries.
TEST(JobsCliTest, ShardAndVerifyGiveTheSameResultForEveryCount) {
  testing::TempDir dir;
  auto made = testing::run_sample_world(quoted(dir / "world"), dir.path());
  ASSERT_EQ(made.status, 0) << made.err;
  auto converted = run_kdr("convert -q --integrity " + quoted(dir / "world" / "client_portal.dat") + " " +
                               quoted(dir / "world" / "client_cell_1.dat") + " -o " + quoted(dir / "a.kdr"),
                           dir.path());
  ASSERT_EQ(converted.status, 0) << converted.err;
  std::string damaged = read_file(dir / "a.kdr");
  // XORs bytes from an eighth to half of the file, a sixteenth apart: for a 1600-byte archive,
  // offsets 200, 300, 400, 500, 600 and 700.
  for (size_t at = damaged.size() / 8; at < damaged.size() / 2; at += damaged.size() / 16) damaged[at] ^= 0x5A;
  testing::write_file(dir / "damaged.kdr", damaged);

  std::string first_shard, first_report;
  // The shard comes from the intact archive and verify reads the damaged copy; the results at 3
  // jobs must equal those at 1.
  for (int jobs : {1, 3}) {
    SCOPED_TRACE(jobs);
    const auto shard = dir / ("shard" + std::to_string(jobs) + ".kdr");
    auto r = run_kdr("shard -q --jobs " + std::to_string(jobs) + " " + quoted(dir / "a.kdr") + " -o " + quoted(shard),
                     dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    auto v = run_kdr("verify --json --jobs " + std::to_string(jobs) + " " + quoted(dir / "damaged.kdr"), dir.path());
    EXPECT_EQ(v.status, 1) << v.err;
    if (jobs == 1) {
      first_shard = read_file(shard);
      first_report = v.out;
      // The one-job report must hold failure reasons, so the later equality compares real failure
      // lists rather than two empty reports.
      EXPECT_NE(first_report.find("\"reasons\""), std::string::npos) << first_report;
    } else {
      EXPECT_TRUE(read_file(shard) == first_shard);
      EXPECT_EQ(v.out, first_report);
    }
  }
}

// A count of zero is a usage error (status 2) that names --jobs, for each command and for both of
// serve's spellings.
TEST(JobsCliTest, ZeroJobsIsRefused) {
  testing::TempDir dir;
  const std::string archive = quoted(dir / "a.kdr");
  for (const std::string& command : {"convert --jobs 0 " + quoted(dir.path()) + " -o " + archive,
                                    "shard --jobs 0 " + archive + " -o " + quoted(dir / "s.kdr"),
                                    "verify --jobs 0 " + archive, "serve -j 0 " + archive,
                                    "serve --threads 0 " + archive}) {
    SCOPED_TRACE(command);
    auto r = run_kdr(command, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--jobs"), std::string::npos) << r.err;
  }
  // No command got as far as writing: the archives named here were never created.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Limited to one processor (taskset, a container's cpuset), kdr defaults to
// one thread, however many the machine has.
TEST(JobsCliTest, TheDefaultCountsTheProcessorsKdrMayRunOn) {
  testing::TempDir dir;
  struct Case {
    std::string command;
    std::string line;
  } cases[] = {
      {"convert", "-j,--jobs N"}, {"verify", "-j,--jobs N"}, {"extract", "-j,--jobs N"},
      {"shard", "-j,--jobs N"},   {"serve", "-j,--jobs,--threads N"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // taskset pins kdr to processor 0, so the help's default must read one job whatever the
    // machine has.
    auto r = testing::run_command("taskset -c 0 " + std::string(KDR_BINARY) + " help " + c.command, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t option = r.out.find(c.line);
    ASSERT_NE(option, std::string::npos) << r.out;
    // Cuts the help from this option's line to the next line that starts an option, or to the end
    // if none follows, so the default found is this option's own.
    const std::string described = r.out.substr(option, r.out.find("\n  -", option + 1) - option);
    EXPECT_NE(described.find("(default: 1)"), std::string::npos) << described;
  }
}

}  // namespace
}  // namespace kdr
