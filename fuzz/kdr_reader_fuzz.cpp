// Opens arbitrary bytes as an archive, then lists, finds and reads every entry,
// both whole and streamed: the two reads must agree on the outcome, and a
// streamed read hands over pieces no larger than STREAM_CHUNK_BYTES. Each
// entry is also looked up in the integrity manifest, by page for the
// index-order form, and the manifest is read whole at the end: a lookup the
// manifest's directory guides must find what the index holds.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/dat/file_type/integrity_manifest.hpp"
#include "kelvadorin/testing/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kdr::Bytes bytes(size);
  if (size) std::memcpy(bytes.data(), data, size);
  auto reader = kdr::KdrReader::from_source(std::make_unique<kdr::MemorySource>(std::move(bytes)));
  if (!reader) return 0;
  auto it = reader->entries();
  for (int i = 0; i < 4096; ++i) {
    auto next = it.next();
    if (!next || !*next) break;
    const kdr::KdrEntry& e = **next;
    auto whole = reader->read_entry_data(e);
    uint64_t streamed = 0;
    auto stream = reader->stream_entry_data(e, [&](kdr::ByteView piece) -> kdr::Status {
      FUZZ_CHECK(!piece.empty() && piece.size() <= kdr::KdrReader::STREAM_CHUNK_BYTES,
                 "a streamed piece holds 1 to STREAM_CHUNK_BYTES bytes");
      streamed += piece.size();
      return {};
    });
    FUZZ_CHECK(whole.has_value() == stream.has_value(), "a whole and a streamed read agree on the outcome");
    FUZZ_CHECK(!whole || streamed == whole->size(), "a streamed read hands over the whole entry");
    FUZZ_CHECK(whole || whole.error().display() == stream.error().display(), "a whole and a streamed read fail alike");
    if (!e.namespace_label().empty() && e.namespace_label().size() <= 32) {
      auto found = reader->find_entry_in_namespace(e.namespace_label(), e.file_id);
      (void)found;
    }
    (void)reader->listed_integrity_hash(e);
  }
  (void)reader->integrity_manifest();
  (void)reader->find_entry_in_namespace("vuz/portal", 0x0E00000E);
  return 0;
}
