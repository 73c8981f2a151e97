// Record kinds for C callers: the names kdr prints and takes, from the same
// table and the same parser.
#include "kelvadorin/capi/internal.hpp"
#include "kelvadorin/capi/kelvadorin.h"
#include "kelvadorin/dat/file_type/dat_file_type.hpp"
#include "kelvadorin/tools/inspect/entry_selection.hpp"

// The names are string literals, so their views end in a NUL.
const char* kdr_kind_name(uint32_t type_id) noexcept {
  const auto name = kdr::dat_file_type_name(kdr::dat_file_type_from_code(type_id));
  return name ? name->data() : nullptr;
}

const char* kdr_kind_names(void) noexcept { return kdr::dat_file_type_names().data(); }

int kdr_parse_kind(const char* text, uint32_t* type_id) noexcept {
  if (!text || !type_id) return KDR_ERR_INVALID_ARGUMENT;
  // The refusal's text is not wanted: the caller has the list of names.
  return kdr::capi::guarded([](std::string_view) noexcept {}, [&] {
    auto kind = kdr::parse_record_kind(text);
    if (!kind) return KDR_ERR_INVALID_ARGUMENT;
    *type_id = kdr::dat_file_type_code(*kind);
    return KDR_OK;
  });
}
