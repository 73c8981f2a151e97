// The kind number of an error for tests that state expected failures as a
// table: the place of its variant in the order of the error kinds.
#pragma once

#include <cstddef>

#include "kelvadorin/dat/error.hpp"

namespace kdr::testing {

inline size_t kind_index(const DatError& e) { return e.value().index(); }

}  // namespace kdr::testing
