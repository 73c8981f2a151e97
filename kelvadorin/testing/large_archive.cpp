#include "kelvadorin/testing/large_archive.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "kelvadorin/dat/archive/format.hpp"
#include "kelvadorin/dat/coding.hpp"

namespace kdr::testing {

namespace {

template <size_t N>
void put(std::ofstream& out, const std::array<std::byte, N>& bytes) {
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(N));
}

// Header, `payload_bytes` of hole, one namespace span and `count` index records.
void write_layout(const std::filesystem::path& path, std::string_view label, uint64_t payload_bytes, uint32_t count,
                  const std::function<KdrEntry(uint32_t)>& entry) {
  auto ns = ResourceNamespace::create(label);
  if (!ns) {
    std::fprintf(stderr, "large archive: %s\n", ns.error().display().c_str());
    std::abort();
  }
  KdrHeader header;
  header.entry_count = count;
  header.metadata_size = 4 + KDR_NAMESPACE_ENTRY_SIZE;
  const uint64_t metadata_offset = KDR_HEADER_SIZE + payload_bytes;
  header.index_offset = metadata_offset + header.metadata_size;

  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  put(out, encode_header(header));
  out.seekp(static_cast<std::streamoff>(metadata_offset));  // writing past the end leaves a hole
  std::array<std::byte, 4> span_count{};
  store_le<uint32_t>(span_count.data(), 1);
  put(out, span_count);
  put(out, encode_namespace_entry({ns->bytes(), 0, count}));
  for (uint32_t i = 0; i < count; ++i) {
    KdrEntry e = entry(i);
    e.namespace_ = ns->bytes();
    put(out, encode_entry(e));
  }
  if (!out) std::abort();
}

}  // namespace

void write_archive_with_large_entry(const std::filesystem::path& path, std::string_view label, uint32_t file_id,
                                    uint32_t size) {
  write_layout(path, label, size, 1, [&](uint32_t) {
    KdrEntry e;
    e.file_id = file_id;
    e.offset = KDR_HEADER_SIZE;
    e.size = e.comp_size = size;
    return e;
  });
}

void write_archive_with_many_entries(const std::filesystem::path& path, std::string_view label, uint32_t count) {
  write_layout(path, label, 0, count, [](uint32_t i) {
    KdrEntry e;
    e.file_id = i;
    e.offset = KDR_HEADER_SIZE;
    return e;
  });
}

}  // namespace kdr::testing
