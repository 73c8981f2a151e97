#include "kelvadorin/tools/sync/sync_partial.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "kelvadorin/testing/run_command.hpp"
#include "kelvadorin/testing/temp_dir.hpp"

namespace kdr {
namespace {

Bytes bytes_of(std::string_view s) {
  Bytes b(s.size());
  std::memcpy(b.data(), s.data(), s.size());
  return b;
}

// Pieces kept by one run are there for the next run of the same version,
// whatever an interrupt cut off at the end; another version starts afresh.
TEST(SyncPartialTest, ReadBackAfterACutAndForAnotherVersion) {
  testing::TempDir dir;
  const auto target = dir / "t.kdr";
  {
    SyncPartial p = SyncPartial::open(target, "v1");
    p.keep(24, bytes_of("first piece"));
    p.keep(100, bytes_of("second"));
    p.keep(200, bytes_of("third piece, cut short"));
  }
  const auto path = SyncPartial::path_for(target);
  const std::string whole = testing::read_file(path);
  struct Case {
    const char* name;
    size_t cut;  // bytes cut off the end
    std::string key;
    bool writable;
    bool first, third;
  };
  const std::vector<Case> cases = {
      {"whole", 0, "v1", true, true, true},
      {"last piece cut", 5, "v1", true, true, false},
      {"last piece's header cut", 22 + 24 - 3, "v1", true, true, false},
      {"looked at only", 5, "v1", false, true, false},
      {"another version", 0, "v2", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(path, whole.substr(0, whole.size() - c.cut));
    {
      SyncPartial p = SyncPartial::open(target, c.key, c.writable);
      EXPECT_EQ(p.holds(24, 11), c.first);
      EXPECT_EQ(p.holds(200, 22), c.third);
      if (c.first) {
        EXPECT_EQ(p.read(24, 11), bytes_of("first piece"));
      }
      EXPECT_FALSE(p.holds(24, 10));  // a piece is held only whole
      // A piece kept after the cut is read back by the next run.
      if (c.writable && c.key == "v1") p.keep(300, bytes_of("after"));
    }
    if (!c.writable) {
      EXPECT_EQ(testing::read_file(path).size(), whole.size() - c.cut);
    }
    if (c.writable && c.key == "v1") {
      EXPECT_TRUE(SyncPartial::open(target, "v1").holds(300, 5));
    }
  }
  SyncPartial::open(target, "v1").discard();
  EXPECT_FALSE(std::filesystem::exists(path));
}

// The partial file's name may already be taken by something that is not a
// partial file: a link planted there, a second name of another file, a file
// of the user's. None of them is truncated, written or removed.
TEST(SyncPartialTest, LeavesAnythingNotItsOwnAlone) {
  testing::TempDir dir;
  const auto target = dir / "t.kdr";
  const auto path = SyncPartial::path_for(target);
  const auto victim = dir / "victim.txt";
  const std::string precious = "someone else's bytes";
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"symbolic link", [&] { std::filesystem::create_symlink(victim, path); }},
      {"hard link", [&] { std::filesystem::create_hard_link(victim, path); }},
      {"a file that is not a partial file", [&] { testing::write_file(path, precious); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    testing::write_file(victim, precious);
    c.plant();
    {
      SyncPartial p = SyncPartial::open(target, "v1");
      p.keep(24, bytes_of("piece"));
      EXPECT_FALSE(p.holds(24, 5));
      p.discard();
    }
    EXPECT_EQ(testing::read_file(victim), precious);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path)));
    if (std::string(c.name) != "symbolic link") {
      EXPECT_EQ(testing::read_file(path), precious);
    }
  }
}

}  // namespace
}  // namespace kdr
