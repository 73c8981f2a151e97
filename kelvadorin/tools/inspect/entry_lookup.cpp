/*
 * Looks up and reads archive entries by key and turns every library failure into a ToolError that
 * names the key and the archive. look_up_entry finds the index record and calls require_namespace
 * when the whole namespace is absent. read_record, read_entry, stream_entry and read_stored read
 * whole payloads and check them through check_whole_entry or WholeEntryCheck. read_entry_prefix
 * reads only a head and skips the check. All failure paths end in entry_failure, so every caller
 * words errors alike.
 */
#include "kelvadorin/tools/inspect/entry_lookup.hpp"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "kelvadorin/dat/file_type/integrity_manifest.hpp"
#include "kelvadorin/dat/internal/propagate.hpp"
#include "kelvadorin/tools/inspect/integrity.hpp"
#include "kelvadorin/tools/inspect/namespace_check.hpp"

namespace kdr {

// The first matching case wins. Out of memory is recognised by the error's code, not its variant,
// so an IoError carrying ENOMEM also lands there and keeps ENOMEM as its OS code.
ToolError entry_failure(const DatError& error, std::string_view label, uint32_t file_id, std::string_view archive) {
  // The library's own text names neither the namespace nor the archive.
  if (error.is<DatError::NotFound>())
    return ToolError::from_dat(error, fmt::format("{}:0x{} not found in {}", label, hex_id(file_id), archive));
  // A label the library refuses is wrong whatever the archive holds.
  if (error.is<DatError::InvalidNamespace>()) return ToolError::from_dat(error, error.display());
  // No fault of the entry's: the library's text would be the system's.
  if (error_code_of(error) == ErrorCode::OutOfMemory)
    return ToolError::coded(ErrorCode::OutOfMemory,
                            fmt::format("{}: {}:0x{}: out of memory while reading it", archive, label, hex_id(file_id)),
                            ENOMEM);
  // Any other error keeps its own code through from_dat, with the archive and key put before the
  // library's text.
  return ToolError::from_dat(error, fmt::format("{}: {}:0x{}: {}", archive, label, hex_id(file_id), error.display()));
}

ToolResult<KdrEntry> look_up_entry(const KdrReader& reader, std::string_view label, uint32_t file_id,
                                   std::string_view archive) {
  auto entry = reader.find_entry_in_namespace(label, file_id);
  if (!entry) {
    // An id missing from a namespace the archive lacks altogether is the
    // namespace's mistake: say so, with what the archive does hold.
    if (entry.error().is<DatError::NotFound>()) KDR_TRY(require_namespace(reader, label, archive));
    // When require_namespace finds the namespace present, a missing id gets the plain NotFound
    // wording.
    return std::unexpected(entry_failure(entry.error(), label, file_id, archive));
  }
  return *entry;
}

ToolResult<Bytes> read_entry_prefix(const KdrReader& reader, const KdrEntry& entry, std::string_view archive,
                                    size_t limit) {
  Bytes prefix;
  // A limit of 0 wants nothing, so the stream is skipped and an empty buffer is returned.
  bool enough = limit == 0;
  // An entry stored raw is read no further than the bytes asked for, once
  // its whole range is known to lie in the file.
  KdrEntry read = entry;
  // Only a raw entry can be cut short at the source. A compressed one must be decoded from its
  // start, so it is streamed and cut off in the callback instead.
  if (!entry.is_zstd() && entry.comp_size > limit) {
    // The full stored range is checked before the read is shortened, so an entry that points past
    // the file still fails.
    if (auto inside = reader.check_entry_range(entry); !inside)
      return std::unexpected(entry_failure(inside.error(), entry.namespace_label(), entry.file_id, archive));
    // For example, a raw entry with comp_size 4000 and limit 64 is read as 64 bytes. The cast
    // holds because limit is below a uint32_t comp_size.
    read.comp_size = read.size = static_cast<uint32_t>(limit);
  }
  auto streamed = enough ? Status{} : reader.stream_entry_data(read, [&](ByteView piece) -> Status {
    // Takes only what still fits, so the prefix never grows past limit.
    const size_t n = std::min(piece.size(), limit - prefix.size());
    prefix.insert(prefix.end(), piece.begin(), piece.begin() + static_cast<ptrdiff_t>(n));
    if (prefix.size() < limit) return {};
    // Marks the stop as wanted, so the error that ends the stream below is not reported.
    enough = true;
    // Stops the read: the rest is not wanted.
    return std::unexpected(DatError::other("enough bytes read"));
  });
  // An error after enough bytes is the deliberate stop. An entry shorter than limit ends without
  // error and yields all its bytes.
  if (!streamed && !enough)
    return std::unexpected(entry_failure(streamed.error(), entry.namespace_label(), entry.file_id, archive));
  return prefix;
}

ToolResult<Bytes> read_record(const KdrReader& reader, std::string_view label, uint32_t file_id,
                              std::string_view archive) {
  // The lookup runs first, so a missing key gets look_up_entry's wording and the entry is at hand
  // for the check.
  KDR_ASSIGN_OR_RETURN(const KdrEntry entry, look_up_entry(reader, label, file_id, archive));
  auto bytes = reader.get_record_for_model(label, file_id);
  if (!bytes) return std::unexpected(entry_failure(bytes.error(), label, file_id, archive));
  // The check covers the whole decoded record after it has been read.
  KDR_TRY(check_whole_entry(reader, entry, *bytes, archive));
  return std::move(*bytes);
}

ToolResult<void> stream_entry(const KdrReader& reader, const KdrEntry& entry, std::string_view archive,
                              const std::function<Status(ByteView)>& consume, ManifestCheck check) {
  std::optional<WholeEntryCheck> whole;
  // With Unchecked, whole stays empty and pieces go straight to consume.
  if (check == ManifestCheck::Checked) {
    KDR_ASSIGN_OR_RETURN(WholeEntryCheck begun, WholeEntryCheck::begin(reader, entry, archive));
    whole.emplace(std::move(begun));
  }
  auto streamed = reader.stream_entry_data(entry, [&](ByteView piece) -> Status {
    // Every piece is hashed before consume sees it.
    if (whole) whole->update(piece);
    return consume(piece);
  });
  // A failure returned by consume also ends here, worded as an entry failure.
  if (!streamed) return std::unexpected(entry_failure(streamed.error(), entry.namespace_label(), entry.file_id, archive));
  // finish runs only after a complete stream, so a mismatch is reported after consume has already
  // received every piece.
  if (whole) return whole->finish();
  return {};
}

ToolResult<Bytes> read_entry(const KdrReader& reader, const KdrEntry& entry, std::string_view archive) {
  auto bytes = reader.read_entry_data(entry);
  if (!bytes) return std::unexpected(entry_failure(bytes.error(), entry.namespace_label(), entry.file_id, archive));
  KDR_TRY(check_whole_entry(reader, entry, *bytes, archive));
  return std::move(*bytes);
}

ToolResult<Bytes> read_stored(const KdrReader& reader, const KdrEntry& entry, std::string_view archive) {
  // begin can fail on its own, for instance when the manifest cannot be read.
  KDR_ASSIGN_OR_RETURN(WholeEntryCheck check, WholeEntryCheck::begin(reader, entry, archive));
  auto fail = [&](const DatError& e) { return entry_failure(e, entry.namespace_label(), entry.file_id, archive); };
  // When nothing is to be checked, the stored bytes are read as they are. Otherwise
  // read_stored_entry passes pieces to the check while collecting the stored bytes.
  if (!check.checks()) {
    auto stored = reader.read_stored_bytes(entry);
    if (!stored) return std::unexpected(fail(stored.error()));
    return std::move(*stored);
  }
  auto stored = reader.read_stored_entry(entry, [&](ByteView piece) -> Status {
    check.update(piece);
    return {};
  });
  if (!stored) return std::unexpected(fail(stored.error()));
  // The stored bytes are returned only once the check passes.
  KDR_TRY(check.finish());
  return std::move(*stored);
}

}  // namespace kdr
