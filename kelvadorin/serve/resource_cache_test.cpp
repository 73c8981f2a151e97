/*
 * Tests ResourceCache and ShardCache, each drawing on a ServerCache shared by its parts. The
 * resource tests fill the server's budget with answers keyed by label and id, then check which are
 * pushed out, that a tiny answer is charged by its footprint rather than its bytes, that answers
 * over kLargest or null are left out, and that a destroyed part gives back what it held. The shard
 * tests check that gets that come together share one build, and that neither a failure nor a shard
 * over the budget is kept.
 */
#include "kelvadorin/serve/resource_cache.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kelvadorin/serve/shard_cache.hpp"

namespace kdr::serve {
namespace {

// An answer with no headers, the tag "\"t\"" and `size` bytes of `fill`; the last argument is
// false, as resource() passes for an entry that is not zstd.
std::shared_ptr<const SharedAnswer> answer_of(size_t size, char fill) {
  return std::make_shared<const SharedAnswer>(std::vector<std::pair<std::string, std::string>>{}, "\"t\"",
                                              std::make_shared<const std::string>(size, fill), false);
}

// Just under a mebibyte with what is kept around it, so that the budget
// holds a whole number of them.
std::shared_ptr<const SharedAnswer> mebibyte(char fill) { return answer_of((size_t{1} << 20) - 1024, fill); }

// The budget in whole MiB. Each mebibyte() answer is 1024 bytes short so that its footprint stays
// within a MiB, letting exactly this many fit.
constexpr uint32_t kMebibytesKept = ServerCache::kBudget >> 20;

TEST(ResourceCache, KeepsTheMostRecentlyUsedWithinTheServersBudget) {
  auto server = std::make_shared<ServerCache>();
  ResourceCache cache(server);
  // Ids 0 to kMebibytesKept - 1 fill the budget; id 0 is the oldest until the find below uses it
  // again.
  cache.keep("vuz/portal", 0, mebibyte('a'));
  for (uint32_t id = 1; id < kMebibytesKept; ++id) cache.keep("vuz/portal", id, mebibyte('b'));
  // Used again, so the next arrivals push out id 1 instead.
  ASSERT_NE(cache.find("vuz/portal", 0), nullptr);
  // Two more arrivals push out the two least recently used, ids 1 and 2, while 0 and 3 stay.
  cache.keep("vuz/cell", 0, mebibyte('c'));
  cache.keep("vuz/cell", 1, mebibyte('c'));
  EXPECT_EQ(*cache.find("vuz/portal", 0)->bytes(), std::string((size_t{1} << 20) - 1024, 'a'));
  EXPECT_EQ(cache.find("vuz/portal", 1), nullptr);
  EXPECT_EQ(cache.find("vuz/portal", 2), nullptr);
  EXPECT_NE(cache.find("vuz/portal", 3), nullptr);
  EXPECT_NE(cache.find("vuz/cell", 1), nullptr);
  // One label's id never answers for another's.
  EXPECT_EQ(cache.find("vuz/cell", 2), nullptr);
}

TEST(ResourceCache, CountsWhatIsKeptAroundTinyResources) {
  // A budget of bytes alone would hold millions of one-byte answers, each
  // costing far more than its byte.
  auto server = std::make_shared<ServerCache>();
  ResourceCache cache(server);
  const auto one = answer_of(1, 'x');
  ASSERT_GT(one->footprint(), 256u);
  // One more than the budget holds by footprint; the loop keeps ids 0 to more_than_fit inclusive,
  // so id 0, never used again, is gone.
  const uint32_t more_than_fit = static_cast<uint32_t>(ServerCache::kBudget / one->footprint()) + 1;
  for (uint32_t id = 0; id <= more_than_fit; ++id) cache.keep("vuz/portal", id, answer_of(1, 'x'));
  EXPECT_EQ(cache.find("vuz/portal", 0), nullptr);
  EXPECT_NE(cache.find("vuz/portal", more_than_fit), nullptr);
}

TEST(ResourceCache, LeavesOutWhatIsTooLarge) {
  ResourceCache cache(std::make_shared<ServerCache>());
  cache.keep("vuz/portal", 7, answer_of(ResourceCache::kLargest + 1, 'x'));
  EXPECT_EQ(cache.find("vuz/portal", 7), nullptr);
  // A null answer fails keep()'s first check and is never stored.
  cache.keep("vuz/portal", 8, nullptr);
  EXPECT_EQ(cache.find("vuz/portal", 8), nullptr);
}

TEST(ResourceCache, ArchivesShareOneBudgetAndTakeWhatTheyKeptAlongWhenDropped) {
  auto server = std::make_shared<ServerCache>();
  ResourceCache first(server);
  {
    ResourceCache second(server);
    first.keep("vuz/portal", 0, mebibyte('1'));
    second.keep("vuz/portal", 0, mebibyte('2'));
    // The same key in two archives is two answers.
    EXPECT_EQ(first.find("vuz/portal", 0)->bytes()->front(), '1');
    EXPECT_EQ(second.find("vuz/portal", 0)->bytes()->front(), '2');
    // The second archive filling the budget pushes out the first's answer
    // (once its second chance is spent).
    for (uint32_t id = 1; id < 2 * kMebibytesKept; ++id) second.keep("vuz/portal", id, mebibyte('2'));
    EXPECT_EQ(first.find("vuz/portal", 0), nullptr);
    // Evictions free only as much as the next arrival needs, so the part keeps the budget nearly
    // full, within 2 MiB of it.
    EXPECT_GT(server->used(), server->budget() - (2u << 20));
  }
  // A replaced archive file's answers go with it.
  EXPECT_EQ(server->used(), 0u);
}

struct FakeShard {
  std::string bytes;
};
// The shard cache charges each shard to the server's budget by this footprint, here its byte
// count.
size_t footprint(const FakeShard& shard) { return shard.bytes.size(); }

TEST(ShardCache, BuildsEachShardOnceForRequestsThatComeTogether) {
  auto server = std::make_shared<ServerCache>();
  ShardCache<FakeShard> shards(server);
  std::atomic<int> builds = 0;
  std::atomic<bool> release = false;
  // Blocks until released, so the first build is still running while the other requests call
  // get().
  const ShardCache<FakeShard>::Build slow = [&](uint32_t spawn) -> ToolResult<FakeShard> {
    ++builds;
    while (!release) std::this_thread::yield();
    return FakeShard{std::string(1000, static_cast<char>('a' + spawn % 26))};
  };
  std::vector<std::thread> requests;
  std::atomic<int> answered = 0;
  for (int i = 0; i < 4; ++i)
    requests.emplace_back([&] {
      auto shard = shards.get(0xA9B4, slow);
      ASSERT_TRUE(shard.has_value());
      EXPECT_EQ((*shard)->bytes.size(), 1000u);
      ++answered;
    });
  while (builds == 0) std::this_thread::yield();
  release = true;
  for (auto& r : requests) r.join();
  EXPECT_EQ(answered, 4);
  EXPECT_EQ(builds, 1);
  // Kept, in the server's budget.
  EXPECT_TRUE(shards.get(0xA9B4, slow).has_value());
  EXPECT_EQ(builds, 1);
  EXPECT_GE(server->used(), 1000u);
}

TEST(ShardCache, AFailedBuildIsTriedAgainAndAShardOverTheBudgetIsAnsweredButNotKept) {
  // A budget of 4096 bytes, which the 8192-byte shard below exceeds.
  auto server = std::make_shared<ServerCache>(4096);
  ShardCache<FakeShard> shards(server);
  int builds = 0;
  auto shard = shards.get(1, [&](uint32_t) -> ToolResult<FakeShard> {
    ++builds;
    return std::unexpected(ToolError::validation("the disk is full"));
  });
  ASSERT_FALSE(shard.has_value());
  EXPECT_EQ(shard.error().display(), "the disk is full");
  const auto huge = [&](uint32_t) -> ToolResult<FakeShard> {
    ++builds;
    return FakeShard{std::string(8192, 'x')};
  };
  for (int i = 0; i < 2; ++i) {
    auto built = shards.get(1, huge);
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ((*built)->bytes.size(), 8192u);
  }
  // One failed build and two of `huge`: it is built again on the second get because the first
  // result was not kept.
  EXPECT_EQ(builds, 3);
  EXPECT_EQ(server->used(), 0u);
}

}  // namespace
}  // namespace kdr::serve
