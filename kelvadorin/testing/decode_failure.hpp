// The decode failure a test expects, got at from a record's bytes or from the
// DatError that carries it. Header-only: it reports through gtest, which the
// test programs link and this library does not.
#pragma once

#include <gtest/gtest.h>

#include "kelvadorin/dat/byte_cursor.hpp"
#include "kelvadorin/dat/error.hpp"

namespace kdr::testing {

// A decoder that reports DecodeError directly: the failure itself.
inline DecodeError cause_of(const DecodeError& e) { return e; }

// The decode failure inside `e`; a record decoder always reports it as BinRead.
inline DecodeError cause_of(const DatError& e) {
  const auto* bin = e.get_if<DatError::BinRead>();
  EXPECT_NE(bin, nullptr) << e.debug();
  return bin ? bin->cause : DecodeError{};
}

// The decode failure behind a result that must have failed.
template <class T>
DecodeError cause_of(const Result<T>& r) {
  EXPECT_FALSE(r.has_value());
  return r ? DecodeError{} : cause_of(r.error());
}

// Decodes `bytes` as a T, from a view or through a cursor, whichever its
// unpack takes.
template <class T>
auto unpack_as(ByteView bytes) {
  if constexpr (requires { T::unpack(bytes); }) {
    return T::unpack(bytes);
  } else {
    ByteCursor c(bytes);
    return T::unpack(c);
  }
}

// Decodes `bytes` as a T, which must fail, and gives the failure.
template <class T>
DecodeError decode_err(ByteView bytes) {
  auto r = unpack_as<T>(bytes);
  EXPECT_FALSE(r.has_value());
  return r ? DecodeError{} : cause_of(r.error());
}

}  // namespace kdr::testing
