/*
 * Writes KDR archives byte by byte with the format's encoders, without going through the writer.
 * Each public function gives write_layout a payload size, a record count and a callback that fills
 * one index record. write_layout then lays out the header, the payload region, a one-namespace
 * metadata block and the index, in that order. zero_run_frame builds zstd bytes that a caller can
 * pass in as a stored payload.
 */
#include "kelvadorin/testing/large_archive.hpp"

#include <algorithm>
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

// Header, `payload_bytes` of hole (or `payload` when given), one namespace
// span and `count` index records.
void write_layout(const std::filesystem::path& path, std::string_view label, uint64_t payload_bytes, uint32_t count,
                  const std::function<KdrEntry(uint32_t)>& entry, ByteView payload = {}) {
  auto ns = ResourceNamespace::create(label);
  if (!ns) {
    std::fprintf(stderr, "large archive: %s\n", ns.error().display().c_str());
    std::abort();
  }
  KdrHeader header;
  header.entry_count = count;
  // The metadata is a 4-byte span count followed by one namespace entry, and the index begins
  // right after it.
  header.metadata_size = 4 + KDR_NAMESPACE_ENTRY_SIZE;
  // With payload_bytes 1000, the metadata begins at KDR_HEADER_SIZE + 1000.
  const uint64_t metadata_offset = KDR_HEADER_SIZE + payload_bytes;
  header.index_offset = metadata_offset + header.metadata_size;

  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  put(out, encode_header(header));
  out.write(reinterpret_cast<const char*>(payload.data()), static_cast<std::streamsize>(payload.size()));
  out.seekp(static_cast<std::streamoff>(metadata_offset));  // writing past the end leaves a hole
  std::array<std::byte, 4> span_count{};
  store_le<uint32_t>(span_count.data(), 1);
  put(out, span_count);
  // The single span pairs the namespace with 0 and count, the number of records written below.
  put(out, encode_namespace_entry({ns->bytes(), 0, count}));
  for (uint32_t i = 0; i < count; ++i) {
    KdrEntry e = entry(i);
    // Set here, so the callbacks need not fill in the namespace.
    e.namespace_ = ns->bytes();
    put(out, encode_entry(e));
  }
  // A failed write aborts the run instead of leaving a half-written archive behind.
  if (!out) std::abort();
}

}  // namespace

// The hole of `size` bytes after the header is this entry's payload, stored raw, so size and
// comp_size agree.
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
  // There is no payload region: every record has size 0 and points at the end of the header.
  write_layout(path, label, 0, count, [](uint32_t i) {
    KdrEntry e;
    e.file_id = i;
    e.offset = KDR_HEADER_SIZE;
    return e;
  });
}

void write_archive_with_many_entries(const std::filesystem::path& path, std::string_view label, uint32_t count,
                                     uint32_t file_id, uint32_t type_id, ByteView payload) {
  // This writes count + 1 records. With count 3 and file_id 10, the ids are 0, 1, 2 and 10, and
  // only the last record has a type and the payload's size.
  write_layout(path, label, payload.size(), count + 1, [&](uint32_t i) {
    KdrEntry e;
    e.file_id = i < count ? i : file_id;
    e.offset = KDR_HEADER_SIZE;
    if (i == count) {
      e.type_id = type_id;
      e.size = e.comp_size = static_cast<uint32_t>(payload.size());
    }
    return e;
  }, payload);
}

Bytes zero_run_frame(uint64_t zeros, std::optional<uint64_t> stated) {
  constexpr uint32_t kBlock = 128 << 10;
  Bytes frame;
  auto put_le = [&](uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) frame.push_back(static_cast<std::byte>(value >> (8 * i)));
  };
  put_le(0xFD2FB528, 4);  // the frame magic
  // Frame header descriptor: an 8-byte content size or none; not a single
  // segment, so a window descriptor of 128 KiB (2^(10 + 7)) follows.
  put_le(stated ? 0xC0 : 0x00, 1);
  put_le(7 << 3, 1);
  if (stated) put_le(*stated, 8);
  // With 300 KiB of zeros, the blocks are 128, 128 and 44 KiB, and only the third is flagged last.
  // With zeros = 0, the do-while still writes one empty last block.
  do {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(zeros, kBlock));
    zeros -= n;
    const uint32_t last = zeros == 0 ? 1 : 0;
    put_le((uint64_t{n} << 3) | (1 << 1) | last, 3);  // a run-length block of n copies of ...
    put_le(0, 1);                                       // ... this byte
  } while (zeros > 0);
  return frame;
}

void write_archive_with_stored_entry(const std::filesystem::path& path, std::string_view label, uint32_t file_id,
                                     uint32_t type_id, bool zstd, ByteView payload, uint32_t size) {
  write_layout(path, label, payload.size(), 1, [&](uint32_t) {
    KdrEntry e;
    e.file_id = file_id;
    e.type_id = type_id;
    e.offset = KDR_HEADER_SIZE;
    // size is what the record claims and comp_size is what is stored, so a test can make the two
    // disagree.
    e.size = size;
    e.comp_size = static_cast<uint32_t>(payload.size());
    e.flags = zstd ? FLAG_ZSTD : 0;
    return e;
  }, payload);
}

}  // namespace kdr::testing
