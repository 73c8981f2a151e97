// Archives too big to build through the writer in a test, written straight
// in the KDR format. The payload region is left as a hole in the file, so a
// huge entry costs neither memory nor disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "kelvadorin/dat/utils.hpp"

namespace kdr::testing {

// One raw entry of `size` zero bytes.
void write_archive_with_large_entry(const std::filesystem::path& path, std::string_view label, uint32_t file_id,
                                    uint32_t size);
// `count` empty raw entries with file ids 0 to count - 1, all in one namespace.
void write_archive_with_many_entries(const std::filesystem::path& path, std::string_view label, uint32_t count);
// As above, then one raw entry `file_id` (above count - 1) of `type_id`
// holding `payload`: a record to find among a great many.
void write_archive_with_many_entries(const std::filesystem::path& path, std::string_view label, uint32_t count,
                                     uint32_t file_id, uint32_t type_id, ByteView payload);

// A zstd frame of `zeros` zero bytes in run-length blocks of 128 KiB (4
// bytes each, so a few GiB fit in about a hundred KiB), its header stating
// `stated` as the content size, or no size when nullopt.
Bytes zero_run_frame(uint64_t zeros, std::optional<uint64_t> stated);
// One entry stored as `payload`, compressed (flag bit 0) when `zstd`, its
// index record claiming `size`.
void write_archive_with_stored_entry(const std::filesystem::path& path, std::string_view label, uint32_t file_id,
                                     uint32_t type_id, bool zstd, ByteView payload, uint32_t size);

}  // namespace kdr::testing
