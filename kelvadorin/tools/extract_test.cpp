/*
 * Checks that is_safe_relative_label accepts plain slash-separated relative paths and rejects
 * every other form.
 */
#include "kelvadorin/tools/extract.hpp"

#include <gtest/gtest.h>

namespace kdr {
namespace {

TEST(SafeLabelTest, OnlyPlainRelativePaths) {
  for (std::string_view ok : {"vuz/portal", "a", "kelvadorin/core", "a.b/c-d"}) EXPECT_TRUE(is_safe_relative_label(ok)) << ok;
  // Rejected forms: empty, absolute, "." or ".." segments, empty segments, a trailing slash, and
  // backslashes.
  for (std::string_view bad : {"", "/abs", "..", "a/../b", ".", "a/./b", "a//b", "a/", "a\\b"})
    EXPECT_FALSE(is_safe_relative_label(bad)) << bad;
}

}  // namespace
}  // namespace kdr
