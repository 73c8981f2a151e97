// Byte-level decoding of the records in archive/format.hpp: their
// Codec specialisations for the record layer. Internal to the data library.
#pragma once

#include "kelvadorin/dat/archive/format.hpp"
#include "kelvadorin/dat/internal/record.hpp"

namespace kdr {

template <>
struct Codec<KdrHeader> {
  // Tied to the header size so that read_list reservations count whole headers against the
  // remaining bytes.
  static constexpr uint64_t kMinSize = KDR_HEADER_SIZE;
  static DecodeResult<KdrHeader> read(ByteCursor& c) {
    KdrHeader h;
    Record r(c, "KdrHeader");
    // Fields decode in stated order; the first short one stops the chain and names itself in
    // KdrHeader, and the later fields are skipped.
    r.field("magic", h.magic)
        .field("version", h.version)
        .field("entry_count", h.entry_count)
        .field("index_offset", h.index_offset)
        .field("metadata_size", h.metadata_size);
    // Returns the recorded error if any field failed, else the filled header.
    return r.done(h);
  }
};

template <>
struct Codec<KdrEntry> {
  static constexpr uint64_t kMinSize = KDR_ENTRY_SIZE;
  static DecodeResult<KdrEntry> read(ByteCursor& c) {
    KdrEntry e;
    Record r(c, "KdrEntry");
    // The member is namespace_ because namespace is a keyword; the label keeps the plain word for
    // error context.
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
};

template <>
struct Codec<KdrNamespaceIndexEntry> {
  static constexpr uint64_t kMinSize = KDR_NAMESPACE_ENTRY_SIZE;
  static DecodeResult<KdrNamespaceIndexEntry> read(ByteCursor& c) {
    KdrNamespaceIndexEntry e;
    Record r(c, "KdrNamespaceIndexEntry");
    // The same chain as the others: the first failing field names itself in
    // KdrNamespaceIndexEntry.
    r.field("namespace", e.namespace_).field("start_index", e.start_index).field("entry_count", e.entry_count);
    return r.done(e);
  }
};

}  // namespace kdr
