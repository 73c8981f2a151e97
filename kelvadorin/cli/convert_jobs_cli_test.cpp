// `kdr convert --jobs N`: the archive's bytes never depend on the number of
// compression threads, in any mode, with or without the integrity manifest.
#include <gtest/gtest.h>

#include "kelvadorin/testing/kdr_command.hpp"
#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/testing/temp_dir.hpp"

namespace kdr {
namespace {

using testing::quoted;
using testing::read_file;
using testing::run_kdr;

// For each mode and each of three option sets, convert runs with 1, 2, 3 and 8 jobs, and every
// output must equal the single-job output byte for byte.
TEST(ConvertJobsCliTest, EveryJobCountWritesTheSameBytes) {
  testing::TempDir dir;
  auto made = testing::run_sample_world(quoted(dir / "world"), dir.path());
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string inputs =
      "--portal " + quoted(dir / "world" / "client_portal.dat") + " --cell " + quoted(dir / "world" / "client_cell_1.dat");
  for (const char* mode : {"full", "pruned", "micro"}) {
    for (const char* extra : {"", " --integrity", " --integrity --no-compress"}) {
      const std::string what = std::string(mode) + extra;
      std::string first;
      // The --jobs 1 run comes first, so its bytes become the reference for the later counts;
      // asserting that they are not empty stops two empty outputs from passing as equal.
      for (int jobs : {1, 2, 3, 8}) {
        const auto out = dir / ("jobs" + std::to_string(jobs) + ".kdr");
        auto r = run_kdr("convert -q " + inputs + " --mode " + mode + extra + " --jobs " + std::to_string(jobs) +
                             " -o " + quoted(out),
                         dir.path());
        ASSERT_EQ(r.status, 0) << what << ": " << r.err;
        const std::string bytes = read_file(out);
        if (jobs == 1) {
          ASSERT_FALSE(bytes.empty()) << what;
          first = bytes;
        } else {
          // Comparing with == under EXPECT_TRUE makes a failure report only the case and the job
          // count, not both archives' bytes.
          EXPECT_TRUE(bytes == first) << what << " with --jobs " << jobs;
        }
      }
    }
  }
}

// A job count of zero is refused with a nonzero exit and a message naming --jobs, and no output
// archive is created.
TEST(ConvertJobsCliTest, ZeroJobsIsRefused) {
  testing::TempDir dir;
  auto r = run_kdr("convert --jobs 0 " + quoted(dir.path()) + " -o " + quoted(dir / "a.kdr"), dir.path());
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("--jobs"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "a.kdr"));
}

}  // namespace
}  // namespace kdr
