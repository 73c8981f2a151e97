// `kdr shard` end to end through the executable, on the bundled sample world
// converted from its container files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/dat/landblock.hpp"
#include "kelvadorin/testing/container_lookup.hpp"
#include "kelvadorin/testing/kdr_command.hpp"
#include "kelvadorin/testing/temp_dir.hpp"
#include "kelvadorin/tools/input/container_file.hpp"
#include "kelvadorin/tools/dat_shard.hpp"

namespace kdr {
namespace {

using ::testing::HasSubstr;
using testing::archive_keys;
using testing::quoted;
using testing::read_file;
using testing::run_kdr;
using Key = testing::ArchiveKey;

// The world and its full archive, made once for the whole suite.
class ShardCliTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<testing::TempDir>();
    auto gen = testing::run_sample_world(quoted(world()), dir_->path());
    ASSERT_EQ(gen.status, 0) << gen.err;
    auto conv = run_kdr("convert --quiet --portal " + quoted(world() / "client_portal.dat") + " --cell " +
                            quoted(world() / "client_cell_1.dat") + " -o " + quoted(archive()),
                        dir_->path());
    ASSERT_EQ(conv.status, 0) << conv.err;
  }
  static void TearDownTestSuite() { dir_.reset(); }

  static std::filesystem::path world() { return *dir_ / "world"; }
  static std::filesystem::path archive() { return *dir_ / "world.kdr"; }
  static std::filesystem::path path(std::string_view name) { return *dir_ / name; }
  static testing::CommandResult shard(const std::string& args) {
    return run_kdr("shard " + quoted(archive()) + " " + args, dir_->path());
  }

  // The models placed (as objects or buildings) on each landblock of the world.
  static std::map<uint32_t, std::set<uint32_t>> models_by_landblock() {
    std::map<uint32_t, std::set<uint32_t>> models;
    auto cells = ContainerFile::open(world() / "client_cell_1.dat");
    EXPECT_TRUE(cells) << cells.error().display();
    if (!cells) return models;
    for (const ContainerEntry& e : (*cells)->entries()) {
      if ((e.file_id & 0xFFFF) != LANDBLOCK_INFO_LOW) continue;
      auto bytes = testing::find_record(**cells, e.file_id);
      EXPECT_TRUE(bytes) << bytes.error().display();
      if (!bytes) continue;
      auto info = LandblockInfo::unpack(*bytes);
      EXPECT_TRUE(info) << info.error().display();
      if (!info) continue;
      auto& placed = models[e.file_id >> 16];
      for (const Stab& s : info->objects) placed.insert(s.id);
      for (const BuildInfo& b : info->buildings) placed.insert(b.model_id);
    }
    return models;
  }

  static std::unique_ptr<testing::TempDir> dir_;
};

std::unique_ptr<testing::TempDir> ShardCliTest::dir_;

struct KeyLine {
  Key key;
  bool present = false;
};

std::vector<KeyLine> parse_key_lines(const std::string& text) {
  std::vector<KeyLine> lines;
  std::istringstream in(text);
  std::string label, id, state;
  while (in >> label >> id >> state) {
    EXPECT_TRUE(state == "present" || state == "missing") << state;
    EXPECT_EQ(id.size(), 10u) << id;
    lines.push_back({{label, static_cast<uint32_t>(std::stoul(id, nullptr, 16))}, state == "present"});
  }
  return lines;
}

// The shard holds exactly the present keys of the keep set and the core
// namespace, each with the input's bytes; --keys-out lists the whole set in
// order and tells present from missing truthfully.
TEST_F(ShardCliTest, ShardHoldsThePresentKeysOfTheSetAndTheCoreNamespace) {
  const auto out = path("boot.kdr");
  const auto keys_out = path("boot-keys.txt");
  auto r = shard("-o " + quoted(out) + " --keys-out " + quoted(keys_out));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  const std::set<Key> input = archive_keys(archive(), dir_->path());
  const std::vector<KeyLine> lines = parse_key_lines(read_file(keys_out));
  std::set<Key> expected;
  size_t missing = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) {
      EXPECT_LT(lines[i - 1].key, lines[i].key) << "keys out of order or repeated";
    }
    EXPECT_EQ(lines[i].present, input.contains(lines[i].key)) << lines[i].key.first << " " << lines[i].key.second;
    if (lines[i].present)
      expected.insert(lines[i].key);
    else
      ++missing;
  }
  for (const Key& key : input)
    if (key.first == "kelvadorin/core") expected.insert(key);
  EXPECT_EQ(archive_keys(out, dir_->path()), expected);

  // Every fixed key is in the set, and the set reaches past it into the models.
  for (uint32_t id : BOOT_PORTAL_ESSENTIALS)
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const KeyLine& l) { return l.key == Key{"vuz/portal", id}; }));
  EXPECT_GT(lines.size(), 27u);
  EXPECT_LT(expected.size(), input.size());

  // The bytes are the input's.
  auto in_reader = KdrReader::open(archive());
  auto out_reader = KdrReader::open(out);
  ASSERT_TRUE(in_reader && out_reader);
  for (const Key& key : expected) {
    // The shard's integrity manifest and index page map are its own, written for its entries.
    if (key == Key{"kelvadorin/core", 0x494E5432} || key == Key{"kelvadorin/core", 0x494E5850}) continue;
    auto want = in_reader->get_file_in_namespace(key.first, key.second);
    auto got = out_reader->get_file_in_namespace(key.first, key.second);
    ASSERT_TRUE(want && got) << key.first << fmt::format(" 0x{:08X}", key.second);
    EXPECT_TRUE(*want == *got) << key.first << fmt::format(" 0x{:08X}", key.second);
  }
  EXPECT_EQ(run_kdr("verify " + quoted(out), dir_->path()).status, 0);

  // The summary speaks of the same numbers.
  EXPECT_THAT(r.out, HasSubstr("spawn          0xA9B4"));
  EXPECT_THAT(r.out, HasSubstr("landblocks     9: 0xA8B3 0xA8B4 0xA8B5 0xA9B3 0xA9B4 0xA9B5 0xAAB3 0xAAB4 0xAAB5"));
  EXPECT_THAT(r.out, HasSubstr(fmt::format("keys in set    {}\n", lines.size())));
  EXPECT_THAT(r.out, HasSubstr(fmt::format("missing keys   {}\n", missing)));
  EXPECT_THAT(r.out, HasSubstr(fmt::format("entries        {}\n", expected.size())));
}

// A model placed only on landblocks far from the spawn stays out of the
// shard, though the input holds it.
TEST_F(ShardCliTest, ModelsPlacedOnlyFarAwayAreLeftOut) {
  const auto out = path("boot-far.kdr");
  ASSERT_EQ(shard("--quiet -o " + quoted(out)).status, 0);
  const auto models = models_by_landblock();
  const std::vector<uint32_t> near = spawn_neighborhood_cells(DEFAULT_SPAWN_LANDBLOCK);
  std::set<uint32_t> placed_near, placed_far;
  for (const auto& [lb, placed] : models)
    (std::ranges::find(near, lb) != near.end() ? placed_near : placed_far).insert(placed.begin(), placed.end());

  const std::set<Key> input = archive_keys(archive(), dir_->path());
  const std::set<Key> boot = archive_keys(out, dir_->path());
  size_t far_only = 0;
  for (uint32_t model : placed_far) {
    const Key key{"vuz/portal", model};
    if (placed_near.contains(model) || !input.contains(key)) continue;
    ++far_only;
    EXPECT_FALSE(boot.contains(key)) << fmt::format("0x{:08X}", model);
  }
  EXPECT_GT(far_only, 0u) << "the sample world places no model only far away";
  for (uint32_t model : placed_near)
    if (input.contains({"vuz/portal", model})) {
      EXPECT_TRUE(boot.contains({"vuz/portal", model}));
    }
}

// Another spawn gives another neighbourhood; the same spawn, the same bytes.
TEST_F(ShardCliTest, SpawnChoosesTheNeighbourhoodAndOutputIsDeterministic) {
  auto a = shard("-o " + quoted(path("a.kdr")) + " --spawn 0x0000");
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_THAT(a.out, HasSubstr("landblocks     4: 0x0000 0x0001 0x0100 0x0101"));
  ASSERT_EQ(shard("-q -o " + quoted(path("b.kdr")) + " --spawn 0").status, 0);
  const std::string bytes = read_file(path("a.kdr"));
  EXPECT_FALSE(bytes.empty());
  EXPECT_TRUE(bytes == read_file(path("b.kdr")));
}

// A shard compresses what its input stored raw, as any add would: the shard
// of an archive written without compression is the shard of the compressed one.
TEST_F(ShardCliTest, ShardOfAnUncompressedArchiveIsTheSameShard) {
  auto conv = run_kdr("convert --quiet --no-compress --portal " + quoted(world() / "client_portal.dat") +
                          " --cell " + quoted(world() / "client_cell_1.dat") + " -o " + quoted(path("raw.kdr")),
                      dir_->path());
  ASSERT_EQ(conv.status, 0) << conv.err;
  ASSERT_EQ(shard("-q -o " + quoted(path("from-compressed.kdr"))).status, 0);
  auto r = run_kdr("shard -q " + quoted(path("raw.kdr")) + " -o " + quoted(path("from-raw.kdr")), dir_->path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(path("from-raw.kdr")) == read_file(path("from-compressed.kdr")));
}

// `--keys-out -` prints the keep set on standard output alone, as the file
// would hold it; the summary goes to standard error instead, and the shard is
// the same.
TEST_F(ShardCliTest, KeysOutDashPrintsTheKeepSetAndMovesTheSummaryToStandardError) {
  auto to_file = shard("-o " + quoted(path("keys-file.kdr")) + " --keys-out " + quoted(path("keys.txt")));
  ASSERT_EQ(to_file.status, 0) << to_file.err;
  auto to_stdout = shard("-o " + quoted(path("keys-dash.kdr")) + " --keys-out -");
  ASSERT_EQ(to_stdout.status, 0) << to_stdout.err;
  EXPECT_EQ(to_stdout.out, read_file(path("keys.txt")));
  EXPECT_EQ(to_stdout.err, to_file.out);
  EXPECT_TRUE(read_file(path("keys-dash.kdr")) == read_file(path("keys-file.kdr")));
  EXPECT_FALSE(std::filesystem::exists(path("-")));

  auto quiet = shard("-q -o " + quoted(path("keys-dash.kdr")) + " --keys-out -");
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out, read_file(path("keys.txt")));
  EXPECT_EQ(quiet.err, "");
}

TEST_F(ShardCliTest, ASpawnTheArchiveLacksIsWarnedOf) {
  auto r = shard("--spawn 0x0101 -o " + quoted(path("far.kdr")));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "kdr: warning: the spawn landblock 0x0101 is not in " + archive().string() +
                       ": the shard holds only the essentials\n");
  r = shard("--spawn 0xA9B4 -o " + quoted(path("near.kdr")));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

TEST_F(ShardCliTest, BadSpawnsAndInputsAreRefusedWithoutOutput) {
  struct Case {
    std::string args;
    int status;
    std::string err;
  } cases[] = {
      {"--spawn not-hex", 2,
       "kdr: error: shard: --spawn: invalid hex u32 \"not-hex\": invalid digit found in string; see 'kdr help shard'\n"},
      {"--spawn 0x", 2,
       "kdr: error: shard: --spawn: invalid hex u32 \"0x\": cannot parse integer from empty string; see 'kdr help shard'\n"},
      {"--spawn 0x10000", 1,
       "kdr: error: spawn 0x10000 is not a landblock id: landblock ids run from 0x0000 to 0xFFFF\n"},
      {"--spawn", 2, ""},
  };
  const auto out = path("refused.kdr");
  for (const auto& c : cases) {
    auto r = shard(c.args + " -o " + quoted(out));
    EXPECT_EQ(r.status, c.status) << c.args;
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err) << c.args;
    }
    EXPECT_FALSE(std::filesystem::exists(out)) << c.args;
  }
  auto r = run_kdr("shard " + quoted(path("no-such.kdr")) + " -o " + quoted(out), dir_->path());
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("kdr: error: "));
  EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
}  // namespace kdr
