#include "kelvadorin/tools/base/byte_budget_cache.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kdr {
namespace {

// Text values that cost their length, under text keys found by string_view.
using Text = std::shared_ptr<const std::string>;
struct Length {
  size_t operator()(const Text& text) const { return text->size(); }
};
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
};
using TextCache = ByteBudgetCache<std::string, Text, Length, TextHash>;

Text text(size_t length, char fill = 'x') { return std::make_shared<const std::string>(length, fill); }

std::string kept_keys(const TextCache& cache, std::initializer_list<std::string_view> keys) {
  std::string kept;
  for (std::string_view key : keys)
    if (cache.contains(key)) kept += std::string(key) + " ";
  return kept;
}

TEST(ByteBudgetCache, WhatWasAskedForSinceItWasLastLookedAtGetsASecondChance) {
  TextCache cache(4);
  for (const char* key : {"a", "b", "c", "d"}) cache.keep(key, text(1));
  // Asked for: passed over once by the next that needs room.
  ASSERT_NE(cache.find(std::string_view("a")), nullptr);
  cache.keep("e", text(1));
  EXPECT_EQ(kept_keys(cache, {"a", "b", "c", "d", "e"}), "a c d e ");
  // contains() is not a use: c goes next, as the oldest not asked for.
  cache.keep("f", text(1));
  EXPECT_EQ(kept_keys(cache, {"a", "c", "d", "e", "f"}), "a d e f ");
  // a went to the back when b went; unasked since, it goes when its turn
  // comes again.
  cache.keep("g", text(1));
  cache.keep("h", text(1));
  EXPECT_EQ(kept_keys(cache, {"a", "d", "e", "f", "g", "h"}), "a f g h ");
  cache.keep("i", text(1));
  EXPECT_EQ(kept_keys(cache, {"a", "f", "g", "h", "i"}), "f g h i ");
  EXPECT_EQ(cache.used(), 4u);
}

TEST(ByteBudgetCache, AValueKeptAsAskedForGoesAfterTheOthersAskedFor) {
  // A batch kept into a cache whose values were all asked for (pages read
  // ahead of a walk): kept plainly, the batch's first value is the one
  // nobody asked for and goes for its last; kept as asked for, the oldest
  // value goes.
  for (bool asked : {false, true}) {
    SCOPED_TRACE(asked);
    TextCache cache(4);
    for (const char* key : {"a", "b"}) {
      cache.keep(key, text(1));
      ASSERT_NE(cache.find(std::string_view(key)), nullptr);
    }
    for (const char* key : {"c", "d", "e"}) asked ? cache.keep_asked(key, text(1)) : cache.keep(key, text(1));
    EXPECT_EQ(kept_keys(cache, {"a", "b", "c", "d", "e"}), asked ? "b c d e " : "a b d e ");
  }
}

TEST(ByteBudgetCache, CountsWhatValuesCostNotHowManyThereAre) {
  TextCache cache(10);
  cache.keep("small", text(2));
  cache.keep("large", text(7));
  EXPECT_EQ(cache.used(), 9u);
  // 9 + 3 is over: the oldest goes, and that is room enough.
  cache.keep("more", text(3));
  EXPECT_EQ(kept_keys(cache, {"small", "large", "more"}), "large more ");
  // One value over the whole budget is never kept, and costs the others nothing.
  cache.keep("huge", text(11));
  EXPECT_EQ(kept_keys(cache, {"large", "more", "huge"}), "large more ");
  EXPECT_EQ(cache.used(), 10u);
}

TEST(ByteBudgetCache, AKeyKeepsTheValueKeptFirst) {
  TextCache cache(100);
  cache.keep("k", text(3, 'a'));
  cache.keep("k", text(5, 'b'));
  EXPECT_EQ(*cache.find(std::string_view("k")), "aaa");
  EXPECT_EQ(cache.used(), 3u);
  EXPECT_EQ(cache.find(std::string_view("other")), nullptr);
}

TEST(ByteBudgetCache, ForgetDropsTheKeysItIsToldToAndTheirCost) {
  TextCache cache(100);
  for (const char* key : {"p1/a", "p2/a", "p1/b", "p2/b"}) cache.keep(key, text(5));
  cache.forget_if([](const std::string& key) { return key.starts_with("p1/"); });
  EXPECT_EQ(kept_keys(cache, {"p1/a", "p2/a", "p1/b", "p2/b"}), "p2/a p2/b ");
  EXPECT_EQ(cache.used(), 10u);
  // What was dropped may be kept again.
  cache.keep("p1/a", text(1));
  EXPECT_NE(cache.find(std::string_view("p1/a")), nullptr);
}

TEST(ByteBudgetCache, ThreadsLookingUpKeepingAndForgettingAtOnceSeeOnlyWhatWasKept) {
  // Each key's value is its own name, so any value found under the wrong
  // key, or torn, shows.
  TextCache cache(16);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string key = std::to_string((i * 7 + t) % 23);
        if (Text found = cache.find(std::string_view(key)))
          EXPECT_EQ(*found, key);
        else
          cache.keep(key, std::make_shared<const std::string>(key));
        if (t == 0 && i % 100 == 0) cache.forget_if([](const std::string& k) { return k.size() == 1; });
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_LE(cache.used(), 16u);
}

}  // namespace
}  // namespace kdr
