// Archives too big to build through the writer in a test, written straight
// in the KDR format. The payload region is left as a hole in the file, so a
// huge entry costs neither memory nor disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace kdr::testing {

// One raw entry of `size` zero bytes.
void write_archive_with_large_entry(const std::filesystem::path& path, std::string_view label, uint32_t file_id,
                                    uint32_t size);
// `count` empty raw entries with file ids 0 to count - 1, all in one namespace.
void write_archive_with_many_entries(const std::filesystem::path& path, std::string_view label, uint32_t count);

}  // namespace kdr::testing
