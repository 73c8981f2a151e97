// The bytes kdr writes for the sample world, pinned: refactoring the code
// behind convert, shard, extract and spells must not change one of them.
// The hashes were taken from the release before the code was reorganised
// (those that the sample world's picture textures changed were taken again
// from the new sample world by the code of that time, unchanged);
// the compressed ones hold for the zstd of the Debian release the project
// builds on (a different zstd may choose other frames, the raw ones never
// change). Since kdr convert and kdr shard write the integrity manifest by
// default, the default outputs are those --integrity gave before (the raw
// archives with a manifest were taken then, by the code of that time); the
// outputs of --no-integrity are the earlier defaults, unchanged.
#include <string>

#include <gtest/gtest.h>

#include "kelvadorin/testing/kdr_command.hpp"
#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/testing/temp_dir.hpp"

namespace kdr {
namespace {

using testing::quoted;
using testing::run_kdr;

std::string sha256_of(const std::filesystem::path& file, const std::filesystem::path& scratch) {
  auto r = testing::run_command("sha256sum " + quoted(file), scratch);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.substr(0, 64);
}

class GoldenOutputsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = testing::run_sample_world(quoted(dir_ / "world"), dir_.path());
    ASSERT_EQ(made.status, 0) << made.err;
  }
  std::string inputs() const {
    return "--portal " + quoted(dir_ / "world" / "client_portal.dat") + " --cell " +
           quoted(dir_ / "world" / "client_cell_1.dat");
  }
  testing::TempDir dir_;
};

TEST_F(GoldenOutputsTest, ConvertWritesTheSameBytesInEveryModeAndThreadCount) {
  struct Case {
    const char* args;
    const char* sha256;
  };
  const Case cases[] = {
      {"--mode full --no-integrity", "3fa3f566ae86da43f6cdbee733ac81de4e195872e9aaeb0e8bead7967a20932f"},
      {"--mode full", "7e8e831dea7618bfaee835ad2baa06cebc9177555ec679c4dc56eafc341a45d7"},
      {"--mode full --integrity", "7e8e831dea7618bfaee835ad2baa06cebc9177555ec679c4dc56eafc341a45d7"},
      {"--mode full --no-compress --no-integrity", "fbd7a956ed2840e9a70004e92438a3a133a8788bfd76b2591fff377f0b1c6ac3"},
      {"--mode full --no-compress", "d01330b9cb2c9af16303c1eda36aeba72efdf8cb898b142d95b9ee9395a3c331"},
      {"--mode pruned --no-integrity", "f1cc904b96943e86cf73d859a48f0822885b213310b133758b737c29038c5810"},
      {"--mode pruned", "a2924f44080a9abfa158a5726520d3703123644a6c71f1925b8e1818770e6cb0"},
      {"--mode pruned --no-compress --no-integrity", "bed0b29f924655338745641ee23777d3d6ba93702926a957d0ef645c6cfeac56"},
      {"--mode pruned --no-compress", "58dfb90726a710115c4649ade56358d328da46587d944a30a7b22c384fc7c5e1"},
      {"--mode micro --no-integrity", "dec112ee797e1ee731c818dd08be9a62ab469870a432faa5f3f7cb94af0ef335"},
      {"--mode micro", "301d1b3b70dfddae2fb031b9baf0ff35e6f024e9bafdde3825e1895f0ab4be3b"},
      {"--mode micro --no-compress --no-integrity", "fed6047b7fc9c90db843d61e55b3d9d93cdf0a4f298361b435a95213bdb8eed7"},
      {"--mode micro --no-compress", "beb6282addf93a3c1fd0ee4ad5f9625b4b06fb8a245f5b3b8e4b3c76fe3b16b4"},
  };
  for (const Case& c : cases) {
    for (int jobs : {1, 2, 3}) {
      const std::string what = std::string(c.args) + " --jobs " + std::to_string(jobs);
      const auto out = dir_ / "out.kdr";
      auto r = run_kdr("convert -q " + inputs() + " " + what + " -o " + quoted(out), dir_.path());
      ASSERT_EQ(r.status, 0) << what << ": " << r.err;
      EXPECT_EQ(sha256_of(out, dir_.path()), c.sha256) << what;
    }
  }
}

TEST_F(GoldenOutputsTest, ShardExtractAndSpellsWriteTheSameBytes) {
  const auto full = dir_ / "full.kdr", checked = dir_ / "checked.kdr";
  ASSERT_EQ(run_kdr("convert -q --no-integrity " + inputs() + " -o " + quoted(full), dir_.path()).status, 0);
  ASSERT_EQ(run_kdr("convert -q " + inputs() + " -o " + quoted(checked), dir_.path()).status, 0);

  struct Step {
    std::string args;
    std::filesystem::path output;
    const char* sha256;
  };
  const Step steps[] = {
      {"shard -q --no-integrity " + quoted(full) + " -o " + quoted(dir_ / "shard.kdr") + " --keys-out " +
           quoted(dir_ / "keys.txt"),
       dir_ / "shard.kdr", "af14ee696a0ebbb66e71232169e5680ad4007b648f5f6db139a8ef0fb526f1b0"},
      {"shard -q " + quoted(full) + " -o " + quoted(dir_ / "shard-d.kdr"), dir_ / "shard-d.kdr", "20a822169e052f6612d188f9cb871c1af964b702dcd23d4c7500a3607a7c9c9b"},
      {"", dir_ / "keys.txt", "097ad743e013f0bcee68a65c4a9a5e6e73ab09a9610a5fad7e8c820e18226898"},
      {"shard -q --integrity --jobs 2 " + quoted(checked) + " -o " + quoted(dir_ / "shard-i.kdr"),
       dir_ / "shard-i.kdr", "20a822169e052f6612d188f9cb871c1af964b702dcd23d4c7500a3607a7c9c9b"},
      {"extract " + quoted(checked) + " " + quoted(dir_ / "ex"), {}, nullptr},
      {"convert -q --from-extract " + quoted(dir_ / "ex") + " -o " + quoted(dir_ / "again.kdr"), dir_ / "again.kdr",
       "7e8e831dea7618bfaee835ad2baa06cebc9177555ec679c4dc56eafc341a45d7"},
      {"spells " + quoted(full) + " -o " + quoted(dir_ / "spells.json"), dir_ / "spells.json",
       "e692bd0c69eb8faec5a11738c88d2863442f0d649c62b99d811dd0520598fc04"},
  };
  for (const Step& s : steps) {
    if (!s.args.empty()) {
      auto r = run_kdr(s.args, dir_.path());
      ASSERT_EQ(r.status, 0) << s.args << ": " << r.err;
    }
    if (s.sha256) {
      EXPECT_EQ(sha256_of(s.output, dir_.path()), s.sha256) << s.output;
    }
  }
}

}  // namespace
}  // namespace kdr
