#include "kelvadorin/serve/resource_cache.hpp"

#include <gtest/gtest.h>

namespace kdr::serve {
namespace {

std::shared_ptr<const SharedAnswer> answer_of(size_t size, char fill) {
  return std::make_shared<const SharedAnswer>(std::vector<std::pair<std::string, std::string>>{}, "\"t\"",
                                              std::make_shared<const std::string>(size, fill), false);
}

// Just under a mebibyte with what is kept around it, so that the budget
// holds a whole number of them.
std::shared_ptr<const SharedAnswer> mebibyte(char fill) { return answer_of((size_t{1} << 20) - 1024, fill); }

TEST(ResourceCache, KeepsTheMostRecentlyUsedWithinItsBudget) {
  ResourceCache cache;
  constexpr uint32_t kept_at_most = ResourceCache::kBudget >> 20;
  cache.keep("vuz/portal", 0, mebibyte('a'));
  for (uint32_t id = 1; id < kept_at_most; ++id) cache.keep("vuz/portal", id, mebibyte('b'));
  // Used again, so the next arrivals push out id 1 instead.
  ASSERT_NE(cache.find("vuz/portal", 0), nullptr);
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
  ResourceCache cache;
  const auto one = answer_of(1, 'x');
  ASSERT_GT(one->footprint(), 256u);
  const uint32_t more_than_fit = static_cast<uint32_t>(ResourceCache::kBudget / one->footprint()) + 1;
  for (uint32_t id = 0; id <= more_than_fit; ++id) cache.keep("vuz/portal", id, answer_of(1, 'x'));
  EXPECT_EQ(cache.find("vuz/portal", 0), nullptr);
  EXPECT_NE(cache.find("vuz/portal", more_than_fit), nullptr);
}

TEST(ResourceCache, LeavesOutWhatIsTooLarge) {
  ResourceCache cache;
  cache.keep("vuz/portal", 7, answer_of(ResourceCache::kLargest + 1, 'x'));
  EXPECT_EQ(cache.find("vuz/portal", 7), nullptr);
  cache.keep("vuz/portal", 8, nullptr);
  EXPECT_EQ(cache.find("vuz/portal", 8), nullptr);
}

}  // namespace
}  // namespace kdr::serve
