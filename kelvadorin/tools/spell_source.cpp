/*
 * Loads spell table 0x0E00000E from one of two kinds of source. A record folder or container file
 * is looked up by file id alone, and a KDR archive by namespace and id, with the entry checked.
 * The bytes are then decoded. spell_request_from_options turns command-line texts into a
 * SpellExportRequest and stops at the first bad value with a message that names it.
 */
#include "kelvadorin/tools/spell_source.hpp"

#include <charconv>
#include <system_error>

#include "kelvadorin/dat/resource_namespace.hpp"
#include "kelvadorin/tools/input/archive_open.hpp"
#include "kelvadorin/tools/inspect/entry_lookup.hpp"
#include "kelvadorin/tools/inspect/integrity.hpp"
#include "kelvadorin/tools/input/container_file.hpp"
#include "kelvadorin/tools/input/record_input.hpp"
#include "kelvadorin/tools/net/archive_url.hpp"
#include "kelvadorin/tools/text.hpp"
#include "kelvadorin/tools/inspect/namespace_check.hpp"

namespace kdr {

namespace {

// The file id as text for messages; the static_assert keeps it equal to SpellTable::FILE_ID.
constexpr std::string_view kFileIdText = "0x0E00000E";
static_assert(SpellTable::FILE_ID == 0x0E00000E);

ToolError source_error(std::string_view what, const std::filesystem::path& source, std::string_view cause) {
  return ToolError::validation(fmt::format("{} spell table {} in {}: {}", what, kFileIdText, source.string(), cause));
}

// A loose record folder or a game container file: records by id alone.
bool holds_records(const std::filesystem::path& source) {
  // A URL always takes the archive path.
  if (is_archive_url(source.native())) return false;
  std::error_code ec;
  const auto status = std::filesystem::status(source, ec);
  // A path whose status cannot be read is treated as an archive source.
  if (ec) return false;
  // Only a regular file is opened to look: opening a fifo waits for a writer.
  return std::filesystem::is_directory(status) ||
         (std::filesystem::is_regular_file(status) && looks_like_container(source));
}

ToolResult<Bytes> read_from_records(const std::filesystem::path& source,
                                    const std::optional<std::string>& namespace_label) {
  auto input = open_record_input(source);
  if (!input) return std::unexpected(std::move(input.error()));
  // The namespace is rejected only after the input opens, so an input that fails to open reports
  // that failure first.
  if (namespace_label)
    return std::unexpected(ToolError::validation(fmt::format(
        "{} is {}, not a KDR archive: its records have no namespace to take '{}' from", source.string(),
        std::filesystem::is_directory(source) ? "a record folder" : "a game container file", *namespace_label)));
  const auto& records = (*input)->records();
  // A folder with two files naming one id does not open, so at most one is found.
  std::optional<size_t> found;
  // The loop stops at the first match.
  for (size_t i = 0; i < records.size() && !found; ++i)
    if (records[i].file_id == SpellTable::FILE_ID) found = i;
  if (!found) return std::unexpected(ToolError::validation(fmt::format("{} not found in {}", kFileIdText, source.string())));
  auto bytes = (*input)->read(*found);
  if (!bytes) return std::unexpected(source_error("cannot read", source, bytes.error().display()));
  return bytes;
}

ToolResult<Bytes> read_from_archive(const std::filesystem::path& source,
                                    const std::optional<std::string>& namespace_label,
                                    const ArchiveOpenOptions& options) {
  auto reader = open_archive(source, options);
  if (!reader) return std::unexpected(std::move(reader.error()));
  // A namespace asked for by name must be there, as for ls and extract.
  if (namespace_label)
    if (auto held = require_namespace(*reader, *namespace_label, source.string()); !held)
      return std::unexpected(std::move(held.error()));
  // Without a label the table is looked up in VUZ_PORTAL_NAMESPACE.
  const std::string_view label = namespace_label ? std::string_view(*namespace_label) : VUZ_PORTAL_NAMESPACE;
  // A missing table is worded as every lookup of a missing entry is; the
  // table's own reading failures name the table.
  auto entry = look_up_entry(*reader, label, SpellTable::FILE_ID, source.string());
  // Only NotFound is returned before the read. Any other lookup error waits until after the read,
  // so a read failure takes precedence over it.
  if (!entry && entry.error().code() == ErrorCode::NotFound) return std::unexpected(std::move(entry.error()));
  auto bytes = reader->get_record_for_model(label, SpellTable::FILE_ID);
  if (!bytes) return std::unexpected(source_error("cannot read", source, bytes.error().display()));
  // A lookup error other than NotFound is returned only when the read itself succeeded.
  if (!entry) return std::unexpected(std::move(entry.error()));
  // The read bytes go with the entry to check_whole_entry, and its error is returned as it is.
  if (auto checked = check_whole_entry(*reader, *entry, *bytes, source.string()); !checked)
    return std::unexpected(std::move(checked.error()));
  return std::move(*bytes);
}

// Joins every export key with ", " in enum order 0 to 11, for the unknown-field message.
std::string valid_field_list() {
  std::string out;
  for (size_t i = 0; i < SPELL_EXPORT_FIELD_COUNT; ++i) {
    if (i > 0) out += ", ";
    out += export_key(static_cast<SpellExportField>(i));
  }
  return out;
}

}  // namespace

ToolResult<SpellTable> load_spell_table(const std::filesystem::path& source,
                                        const std::optional<std::string>& namespace_label,
                                        const ArchiveOpenOptions& options) {
  // holds_records alone chooses the reading path; both paths return bytes that are decoded the
  // same way.
  auto bytes = holds_records(source) ? read_from_records(source, namespace_label)
                                     : read_from_archive(source, namespace_label, options);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Decoding failures name the table and the source through source_error.
  auto table = SpellTable::unpack(*bytes);
  if (!table) return std::unexpected(source_error("cannot decode", source, table.error().description()));
  return std::move(*table);
}

std::expected<SpellExportRequest, std::string> spell_request_from_options(const SpellExportOptions& options) {
  SpellExportRequest request;
  if (options.fields) {
    // Splits at commas and trims each piece. For "a, b", the comma at 1 gives key "a" and leaves "
    // b"; its trimmed key "b" has no comma, so the loop ends. Repeats are kept here.
    std::string_view rest = *options.fields;
    while (true) {
      size_t comma = rest.find(',');
      std::string_view key = trim(rest.substr(0, comma));
      auto field = parse_spell_export_field(key);
      if (!field) return std::unexpected(fmt::format("unknown spell field '{}'; valid fields: {}", key, valid_field_list()));
      request.fields.push_back(*field);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // The preset is parsed even when fields were given, so a bad preset name is still rejected.
  if (options.preset) {
    auto preset = parse_spell_export_preset(*options.preset);
    if (!preset) return std::unexpected(fmt::format("unknown spell preset '{}'; valid presets: base, minimal", *options.preset));
    request.preset = *preset;
  }
  for (const auto& text : options.schools) {
    auto number = parse_decimal<uint32_t>(text);
    if (!number) return std::unexpected(fmt::format("invalid school number '{}': expected a decimal number", text));
    // from_school_number accepts 1 to 256: 1 gives ordinal 0, while 0 and 257 are rejected.
    auto school = SpellSchool::from_school_number(*number);
    if (!school)
      return std::unexpected(fmt::format("school number {} does not exist; school numbers run from 1 to 256", *number));
    request.schools.push_back(*school);
  }
  for (const auto& text : options.categories) {
    // Any value that parses as a uint32_t is accepted as a category; no range is checked.
    auto category = parse_decimal<uint32_t>(text);
    if (!category)
      return std::unexpected(
          fmt::format("invalid category '{}': expected a decimal number from 0 to 4294967295", text));
    request.categories.push_back(*category);
  }
  // Schools and categories keep their order and any repeats as given.
  return request;
}

}  // namespace kdr
