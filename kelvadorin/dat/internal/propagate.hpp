// Error propagation for std::expected, inside the libraries only: the
// installed headers never use these macros, so consumers do not inherit them.
#pragma once

#include <expected>
#include <utility>

// Propagation helpers (this libstdc++ has no monadic std::expected members).
// KDR_TRY(expr): return the error of expr, converted to the function's error type.
// KDR_ASSIGN_OR_RETURN(lhs, expr): as KDR_TRY, binding the value to lhs.
#define KDR_CONCAT_INNER(a, b) a##b
#define KDR_CONCAT(a, b) KDR_CONCAT_INNER(a, b)
#define KDR_TRY(expr)                                         \
  do {                                                        \
    auto&& kdr_try_result_ = (expr);                          \
    if (!kdr_try_result_)                                     \
      return std::unexpected(std::move(kdr_try_result_).error()); \
  } while (0)
#define KDR_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)             \
  auto tmp = (expr);                                          \
  if (!tmp) return std::unexpected(std::move(tmp).error());   \
  lhs = std::move(*tmp)
#define KDR_ASSIGN_OR_RETURN(lhs, expr) \
  KDR_ASSIGN_OR_RETURN_IMPL(KDR_CONCAT(kdr_result_, __LINE__), lhs, expr)
