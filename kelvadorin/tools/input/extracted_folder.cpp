/*
 * Rebuilds an archive from a folder that extraction wrote. The manifest JSON is size-checked, read
 * whole and parsed: its header is checked first, then each row is turned into an entry by
 * parse_entry. convert_extracted_folder sorts those entries into the source's storage order and
 * opens an atomic output. It then starts an archive writer on that output's sink and feeds it each
 * <namespace>/<id>.bin file after checking the file's type and size against its row. The writer
 * must finish before the output is committed, and every failure returns before that commit.
 */
#include "kelvadorin/tools/input/extracted_folder.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kelvadorin/dat/archive/writer.hpp"
#include "kelvadorin/dat/utils.hpp"
#include "kelvadorin/tools/io/atomic_output.hpp"
#include "kelvadorin/tools/run/archive_writer.hpp"
#include "kelvadorin/tools/id_text.hpp"
#include "kelvadorin/tools/extract/extract.hpp"
#include "kelvadorin/dat/internal/propagate.hpp"
#include "kelvadorin/dat/internal/writer_access.hpp"

namespace kdr {

namespace {

namespace fs = std::filesystem;

// A manifest lists an archive's index; 64 MiB of it describe far more
// entries than any archive of this game holds.
constexpr uintmax_t kMaxManifestBytes = 64u << 20;

using ListedEntry = ExtractManifestEntry;

// Puts the manifest's path in front, so errors read as "<manifest path>: <why>".
ToolError bad_manifest(const fs::path& manifest, std::string_view why) {
  return ToolError::validation(fmt::format("{}: {}", manifest.string(), why));
}

// Presence and type are tested before get, because the JSON library throws on a value of another
// type. A parse error keeps the key in front, e.g. "'file_id': invalid hex u32 \"zz\"".
ToolResult<uint32_t> hex_field(const nlohmann::json& row, const char* key) {
  if (!row.contains(key) || !row[key].is_string()) return std::unexpected(ToolError::validation(fmt::format("'{}' is not a string", key)));
  auto value = parse_hex_u32(row[key].get<std::string>());
  if (!value) return std::unexpected(ToolError::validation(fmt::format("'{}': {}", key, value.error())));
  return *value;
}

// is_number_unsigned turns away negative and fractional numbers. The bound keeps later narrowing
// exact: a size of 4294967296 fails here instead of wrapping to 0 at the cast below.
ToolResult<uint64_t> number_field(const nlohmann::json& row, const char* key, uint64_t max) {
  if (!row.contains(key) || !row[key].is_number_unsigned() || row[key].get<uint64_t>() > max)
    return std::unexpected(ToolError::validation(fmt::format("'{}' is not a number up to {}", key, max)));
  return row[key].get<uint64_t>();
}

// Fields are checked in a fixed order, namespace first, so the first bad field of a row is the one
// reported; `line` keeps the row's index in the entry list.
ToolResult<ListedEntry> parse_entry(const nlohmann::json& row, size_t line) {
  if (!row.is_object()) return std::unexpected(ToolError::validation("not an object"));
  ListedEntry e;
  e.line = line;
  if (!row.contains("namespace") || !row["namespace"].is_string())
    return std::unexpected(ToolError::validation("'namespace' is not a string"));
  e.label = row["namespace"].get<std::string>();
  // The label later becomes folder components under DIR, so a label such as "../up" is refused
  // before any path is built from it.
  if (!is_safe_relative_label(e.label))
    return std::unexpected(ToolError::validation(fmt::format("namespace '{}' is not a safe relative folder name", e.label)));
  KDR_ASSIGN_OR_RETURN(e.file_id, hex_field(row, "file_id"));
  KDR_ASSIGN_OR_RETURN(e.type_id, hex_field(row, "type_id"));
  KDR_ASSIGN_OR_RETURN(uint64_t size, number_field(row, "size", UINT32_MAX));
  e.size = static_cast<uint32_t>(size);
  KDR_ASSIGN_OR_RETURN(e.offset, number_field(row, "offset", UINT64_MAX));
  // marker is optional and stays 0 when absent; it is bounded by FLAG_MARKER_MAX before being
  // narrowed to a byte.
  if (row.contains("marker")) {
    KDR_ASSIGN_OR_RETURN(uint64_t marker, number_field(row, "marker", FLAG_MARKER_MAX));
    e.marker = static_cast<uint8_t>(marker);
  }
  // Only the two storage strings are accepted; zstd also decides below whether the rebuilt archive
  // compresses.
  if (!row.contains("storage") || !row["storage"].is_string() ||
      (row["storage"] != "raw" && row["storage"] != "zstd"))
    return std::unexpected(ToolError::validation("'storage' is neither \"raw\" nor \"zstd\""));
  e.zstd = row["storage"] == "zstd";
  return e;
}

// The size is asked for first, so an oversized file is refused before its text is read into
// memory. A missing file fails here with the system's message, e.g. "No such file or directory".
ToolResult<std::vector<ListedEntry>> read_manifest(const fs::path& manifest) {
  std::error_code ec;
  const uintmax_t length = fs::file_size(manifest, ec);
  if (ec)
    return std::unexpected(bad_manifest(
        manifest, fmt::format("cannot read it ({}); a folder written by kdr extract has one", ec.message())));
  if (length > kMaxManifestBytes)
    return std::unexpected(bad_manifest(manifest, fmt::format("it is {} bytes, more than {} MiB", length, kMaxManifestBytes >> 20)));
  std::ifstream in(manifest, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that could not be opened leaves the stream failed without eof, which is refused here.
  if (!in.eof() && in.fail()) return std::unexpected(bad_manifest(manifest, "cannot read it"));
  auto entries = parse_extract_manifest(text);
  if (!entries) return std::unexpected(bad_manifest(manifest, entries.error().display()));
  return entries;
}

// symlink_status does not follow a link, so a link in the record's place counts as not a regular
// file. The size is compared with the row before reading: a 5-byte file whose row says 6 fails
// naming both numbers.
ToolResult<Bytes> read_entry_file(const fs::path& file, const ListedEntry& e) {
  std::error_code ec;
  const auto status = fs::symlink_status(file, ec);
  if (ec || !fs::is_regular_file(status))
    return std::unexpected(ToolError::validation(
        fmt::format("{} ({}:0x{}): {}", file.string(), e.label, hex_id(e.file_id),
                    ec ? ec.message() : std::string("not a regular file"))));
  const uintmax_t length = fs::file_size(file, ec);
  if (ec || length != e.size)
    return std::unexpected(ToolError::validation(fmt::format("{} ({}:0x{}) is {} bytes; the manifest says {}",
                                                             file.string(), e.label, hex_id(e.file_id),
                                                             ec ? 0 : length, e.size)));
  std::ifstream in(file, std::ios::binary);
  // The buffer holds exactly the size the check above matched, so the read fails only if the file
  // cannot be read to that length.
  Bytes data(e.size);
  if (!in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size())))
    return std::unexpected(ToolError::validation(fmt::format("cannot read {}", file.string())));
  return data;
}

}  // namespace

// Passing false for allow_exceptions makes invalid text yield a discarded value instead of
// throwing; the next line tests for it.
ToolResult<std::vector<ExtractManifestEntry>> parse_extract_manifest(std::string_view text) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::unexpected(ToolError::validation("not valid JSON"));
  // Each member is checked for its type before it is read: the JSON library
  // throws on a value of another type.
  auto member_is = [&](const char* key, auto&& is_type) { return doc.contains(key) && is_type(doc[key]); };
  // The document must be an object with format "kdr-extract", version 1 and an entries array.
  // Anything else, such as {"entries":[]}, gets the one generic message.
  if (!doc.is_object() || !member_is("format", [](const auto& v) { return v.is_string() && v == "kdr-extract"; }) ||
      !member_is("version", [](const auto& v) { return v.is_number() && v == 1; }) ||
      !member_is("entries", [](const auto& v) { return v.is_array(); }))
    return std::unexpected(ToolError::validation("not a kdr-extract manifest of version 1"));
  const nlohmann::json& rows = doc["entries"];
  std::vector<ExtractManifestEntry> entries;
  // Rows are parsed in list order; the first bad one ends the parse and is named by its zero-based
  // index.
  for (size_t i = 0; i < rows.size(); ++i) {
    auto entry = parse_entry(rows[i], i);
    if (!entry) return std::unexpected(ToolError::validation(fmt::format("entry {}: {}", i, entry.error().display())));
    entries.push_back(std::move(*entry));
  }
  return entries;
}

ToolResult<ExtractedFolderSummary> convert_extracted_folder(const fs::path& dir, const fs::path& out,
                                                            const RunOptions& run) {
  const ByteProgress& progress = run.progress;
  const fs::path inputs[] = {dir};
  // The output path is checked, with the input folder passed alongside it, before the manifest or
  // any record is read.
  KDR_ASSIGN_OR_RETURN(const fs::path target, check_output_path(out, inputs));
  KDR_ASSIGN_OR_RETURN(std::vector<ListedEntry> entries, read_manifest(dir / EXTRACT_MANIFEST_NAME));
  // Payloads go in the order the source stored them. An empty payload shares
  // its offset with the next one and was added before it.
  std::stable_sort(entries.begin(), entries.end(), [](const ListedEntry& a, const ListedEntry& b) {
    // The sort key is (offset, non-empty). For an empty entry and a 5-byte one both at offset 24,
    // (24,false) < (24,true) puts the empty one first. stable_sort keeps manifest order among
    // equal keys.
    return std::pair(a.offset, a.size != 0) < std::pair(b.offset, b.size != 0);
  });
  // The sum of every row's size is the denominator of progress, known before the first payload is
  // written.
  uint64_t total = 0;
  for (const auto& e : entries) total += e.size;

  // The output is begun only after the manifest is read and sorted, so a manifest failure never
  // starts it.
  KDR_ASSIGN_OR_RETURN(AtomicOutput output, AtomicOutput::begin(target, run.files()));
  auto writer_failure = [&](const DatError& e) { return ToolError(ToolError::KdrWrite{out, e.display()}); };
  // With compression on, the writer stores raw exactly what zstd does not
  // shorten, as the source's writer did; a source written without it
  // stored every payload raw.
  const bool compress = std::any_of(entries.begin(), entries.end(), [](const ListedEntry& e) { return e.zstd; });
  auto writer = start_archive_writer(output.sink(), WriterOptions{.compress = compress, .threads = run.thread_count()});
  if (!writer) return std::unexpected(writer_failure(writer.error()));

  ExtractedFolderSummary summary;
  if (progress) progress(0, total);
  for (const auto& e : entries) {
    // Builds the record path from label and id: vuz/portal and 0x0E00000E give
    // DIR/vuz/portal/0E00000E.bin.
    const fs::path file = dir / e.label / (hex_id(e.file_id) + ".bin");
    KDR_ASSIGN_OR_RETURN(Bytes data, read_entry_file(file, e));
    // Each file is read whole into memory just before it is added, with the row's type id and
    // marker, in sorted order.
    if (auto added = KdrWriterAccess::write_entry(*writer, e.label, e.file_id, e.type_id, std::move(data), e.marker); !added)
      return std::unexpected(writer_failure(added.error()));
    ++summary.entries;
    summary.bytes += e.size;
    if (progress) progress(summary.bytes, total);
  }
  // finish consumes the writer and must succeed before commit; a failure here returns with nothing
  // committed.
  if (auto done = std::move(*writer).finish(); !done) return std::unexpected(writer_failure(done.error()));
  KDR_TRY(output.commit());
  return summary;
}

}  // namespace kdr
