/*
 * Turns the archive's three fixed-size records (header, index entry, namespace span) into bytes
 * and back. Each read() decodes fields through a Record in declared order, and each encode_*
 * writes the same fields in the same order with a ByteWriter, then copies the result into a
 * fixed-size array. label_of gives the text form of a stored namespace.
 */
#include "kelvadorin/dat/archive/format.hpp"
#include "kelvadorin/dat/internal/record.hpp"

#include <algorithm>
#include <cstring>

namespace kdr {

namespace {
// An array with no zero byte has its full length as the label.
std::string_view label_of(const ResourceNamespace::Array& a) {
  auto zero = std::find(a.begin(), a.end(), std::byte{0});
  return {reinterpret_cast<const char*>(a.data()), static_cast<size_t>(zero - a.begin())};
}

// The written form of a fixed-size record; `w` holds exactly N bytes.
template <size_t N>
std::array<std::byte, N> fixed(const ByteWriter& w) {
  // copy_n takes exactly N bytes, so the writer must have produced at least N.
  std::array<std::byte, N> out{};
  std::copy_n(w.view().begin(), N, out.begin());
  return out;
}
}  // namespace

std::string_view KdrEntry::namespace_label() const { return label_of(namespace_); }
std::string_view KdrNamespaceIndexEntry::namespace_label() const { return label_of(namespace_); }

DecodeResult<KdrHeader> KdrHeader::read(ByteCursor& c) {
  KdrHeader h;
  Record r(c, "KdrHeader");
  // This order must match encode_header's write order, or a written header decodes into the wrong
  // fields.
  r.field("magic", h.magic)
      .field("version", h.version)
      .field("entry_count", h.entry_count)
      .field("index_offset", h.index_offset)
      .field("metadata_size", h.metadata_size);
  return r.done(h);
}

std::array<std::byte, KDR_HEADER_SIZE> encode_header(const KdrHeader& h) {
  ByteWriter w(KDR_HEADER_SIZE);
  // Writes 4 + 4 + 4 + 8 + 4 = 24 bytes, the whole of KDR_HEADER_SIZE.
  w.bytes(h.magic).u32(h.version).u32(h.entry_count).u64(h.index_offset).u32(h.metadata_size);
  return fixed<KDR_HEADER_SIZE>(w);
}

DecodeResult<KdrEntry> KdrEntry::read(ByteCursor& c) {
  KdrEntry e;
  Record r(c, "KdrEntry");
  r.field("namespace", e.namespace_)
      .field("file_id", e.file_id)
      .field("type_id", e.type_id)
      .field("offset", e.offset)
      .field("size", e.size)
      .field("comp_size", e.comp_size)
      .field("flags", e.flags)
      .field("storage_id", e.storage_id)
      .field("reserved", e.reserved);
  return r.done(e);
}

std::array<std::byte, KDR_ENTRY_SIZE> encode_entry(const KdrEntry& e) {
  ByteWriter w(KDR_ENTRY_SIZE);
  // After the namespace come 4 + 4 + 8 + 4 + 4 + 1 + 1 + 2 = 28 bytes, which leaves 32 of the 60
  // for the namespace.
  w.bytes(e.namespace_).u32(e.file_id).u32(e.type_id).u64(e.offset).u32(e.size).u32(e.comp_size);
  w.u8(e.flags).u8(e.storage_id).u16(e.reserved);
  return fixed<KDR_ENTRY_SIZE>(w);
}

DecodeResult<KdrNamespaceIndexEntry> KdrNamespaceIndexEntry::read(ByteCursor& c) {
  KdrNamespaceIndexEntry e;
  Record r(c, "KdrNamespaceIndexEntry");
  r.field("namespace", e.namespace_).field("start_index", e.start_index).field("entry_count", e.entry_count);
  return r.done(e);
}

std::array<std::byte, KDR_NAMESPACE_ENTRY_SIZE> encode_namespace_entry(const KdrNamespaceIndexEntry& e) {
  ByteWriter w(KDR_NAMESPACE_ENTRY_SIZE);
  // The namespace plus 8 bytes of counts make the 40-byte span record.
  w.bytes(e.namespace_).u32(e.start_index).u32(e.entry_count);
  return fixed<KDR_NAMESPACE_ENTRY_SIZE>(w);
}

}  // namespace kdr
