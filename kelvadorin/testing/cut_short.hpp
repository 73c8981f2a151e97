// Checks a decoder against every prefix of a record that is shorter than the
// record: each must fail as an unexpected end, in the field the test names
// for that length, or, where the test expects no failure, decode. Header-only:
// it reports through gtest.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "kelvadorin/dat/coding.hpp"
#include "kelvadorin/testing/decode_failure.hpp"
#include "kelvadorin/testing/field_layout.hpp"

namespace kdr::testing {

// How decoding a record cut short must fail.
struct CutShort {
  CutShort(Context context, std::string message = "failed to fill whole buffer")  // NOLINT: a context alone converts
      : context(std::move(context)), message(std::move(message)) {}
  Context context;  // innermost entry first
  std::string message;
};

// The last of `spans` (ordered by their `begin`) that starts at or before
// `at`: the field a cut at `at` falls in, for records laid out as a table of
// where each field begins.
template <class Spans>
const auto& span_at(const Spans& spans, size_t at) {
  const auto* owner = &*std::begin(spans);
  for (const auto& s : spans)
    if (s.begin <= at) owner = &s;
  return *owner;
}

// Without a check of what a prefix decodes to, every prefix must fail.
struct EveryPrefixFails {};

// Decodes each prefix of `bytes` shorter than the whole, shortest first, with
// `decode` (a view in; a std::expected out whose error is a DecodeError or a
// DatError carrying one) and checks it against `expected(length)`: a CutShort,
// or anything that converts to one such as FieldLayout::failure_at's
// context, or nullopt where the prefix must decode, which `decoded` then
// checks. `name` starts each failure's trace.
template <class Decode, class Expected, class Decoded = EveryPrefixFails>
void check_cut_short_prefixes(ByteView bytes, Decode decode, Expected expected, std::string_view name = {},
                              Decoded decoded = {}) {
  for (size_t len = 0; len < bytes.size(); ++len) {
    SCOPED_TRACE(::testing::Message() << name << (name.empty() ? "" : " ") << "cut to " << len << " bytes");
    auto r = decode(bytes.first(len));
    const std::optional<CutShort> want = expected(len);
    if (!want) {
      if constexpr (std::is_same_v<Decoded, EveryPrefixFails>) {
        FAIL() << "the test expects this prefix to decode";
      } else {
        ASSERT_TRUE(r.has_value()) << fmt::format("{}", r.error());
        decoded(*r);
        continue;
      }
    }
    ASSERT_FALSE(r.has_value());
    const DecodeError e = cause_of(r.error());
    EXPECT_EQ(e.kind, DecodeError::Kind::UnexpectedEnd);
    EXPECT_EQ(e.message, want->message);
    EXPECT_EQ(e.context, want->context);
  }
}

}  // namespace kdr::testing
