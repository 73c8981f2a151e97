// Parsing an extracted folder's manifest.json. The text is read event by
// event rather than into a document: each entry is checked and kept as
// soon as its object closes, so memory stays a small multiple of the text
// whatever it holds, and nesting is refused past a few levels before it can
// pile up.
#include "kelvadorin/tools/input/extraction_manifest.hpp"

#include <algorithm>
#include <cctype>
#include <new>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kelvadorin/dat/internal/propagate.hpp"
#include "kelvadorin/dat/utils.hpp"
#include "kelvadorin/tools/id_text.hpp"

namespace kdr {

std::optional<std::string> unsafe_label_reason(std::string_view label) {
  if (label.empty()) return "it is empty";
  if (label.front() == '/') return "it starts with '/', which names a folder outside the extraction's";
  if (label.back() == '/') return "it ends with '/', which leaves its last folder unnamed";
  if (label.find('\\') != std::string_view::npos) return "it holds a backslash, a folder separator on some systems";
  if (std::any_of(label.begin(), label.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
    return "it holds a control character, which a folder name should not";
  size_t start = 0;
  while (true) {
    const size_t slash = label.find('/', start);
    const std::string_view part =
        label.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty()) return "it holds '//', an empty folder name";
    if (part == ".") return "it has a '.' component, which names no folder of its own";
    if (part == "..") return "it has a '..' component, which would climb out of the folder";
    if (slash == std::string_view::npos) return std::nullopt;
    start = slash + 1;
  }
}

bool is_safe_relative_label(std::string_view label) { return !unsafe_label_reason(label).has_value(); }

// Formatted by hand: it is written for every file, and building
// a JSON document per row took a quarter as much time as decoding the file.
std::string extract_manifest_row(const KdrEntry& e, std::string_view quoted_label, uint64_t hash) {
  std::string row = fmt::format(R"({{"namespace":{},"file_id":"0x{:08X}","type_id":"0x{:08X}","size":{},"storage":"{}","offset":{},"xxh3_64":"{:016x}")",
                                quoted_label, e.file_id, e.type_id, e.size, e.is_zstd() ? "zstd" : "raw", e.offset, hash);
  if (const unsigned marker = e.marker(); marker != 0) fmt::format_to(std::back_inserter(row), R"(,"marker":{})", marker);
  quoted_label.remove_suffix(1);
  fmt::format_to(std::back_inserter(row), R"(,"file":{}/{}.bin"}})", quoted_label, hex_id(e.file_id));
  return row;
}

std::string extract_manifest_document(std::string_view rows) {
  return "{\"format\":\"kdr-extract\",\"version\":1,\"entries\":[\n" + std::string(rows) + (rows.empty() ? "]}\n" : "\n]}\n");
}

namespace {

using nlohmann::json;

// A manifest nests three levels (document, entry list, entry); deeper
// values are only ever skipped, and this many levels are plenty for that.
constexpr size_t kMaxDepth = 16;

ToolResult<uint32_t> hex_field(const json& row, const char* key) {
  if (!row.contains(key) || !row[key].is_string()) return std::unexpected(ToolError::validation(fmt::format("'{}' is not a string", key)));
  auto value = parse_hex_u32(row[key].get<std::string>());
  if (!value) return std::unexpected(ToolError::validation(fmt::format("'{}': {}", key, value.error())));
  return *value;
}

ToolResult<uint64_t> number_field(const json& row, const char* key, uint64_t max) {
  if (!row.contains(key) || !row[key].is_number_unsigned() || row[key].get<uint64_t>() > max)
    return std::unexpected(ToolError::validation(fmt::format("'{}' is not a number up to {}", key, max)));
  return row[key].get<uint64_t>();
}

ToolResult<ExtractManifestEntry> parse_entry(const json& row, size_t line) {
  ExtractManifestEntry e;
  e.line = line;
  if (!row.contains("namespace") || !row["namespace"].is_string())
    return std::unexpected(ToolError::validation("'namespace' is not a string"));
  e.label = row["namespace"].get<std::string>();
  if (!is_safe_relative_label(e.label))
    return std::unexpected(ToolError::validation(fmt::format("namespace '{}' is not a safe relative folder name", e.label)));
  KDR_ASSIGN_OR_RETURN(e.file_id, hex_field(row, "file_id"));
  KDR_ASSIGN_OR_RETURN(e.type_id, hex_field(row, "type_id"));
  KDR_ASSIGN_OR_RETURN(uint64_t size, number_field(row, "size", UINT32_MAX));
  e.size = static_cast<uint32_t>(size);
  KDR_ASSIGN_OR_RETURN(e.offset, number_field(row, "offset", UINT64_MAX));
  if (row.contains("marker")) {
    KDR_ASSIGN_OR_RETURN(uint64_t marker, number_field(row, "marker", FLAG_MARKER_MAX));
    e.marker = static_cast<uint8_t>(marker);
  }
  if (!row.contains("storage") || !row["storage"].is_string() ||
      (row["storage"] != "raw" && row["storage"] != "zstd"))
    return std::unexpected(ToolError::validation("'storage' is neither \"raw\" nor \"zstd\""));
  e.zstd = row["storage"] == "zstd";
  if (row.contains("xxh3_64")) {
    const json& hash = row["xxh3_64"];
    const std::string text = hash.is_string() ? hash.get<std::string>() : std::string();
    if (text.size() != 16 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      return std::unexpected(ToolError::validation("'xxh3_64' is not sixteen hexadecimal digits"));
    e.hash = std::stoull(text, nullptr, 16);
  }
  return e;
}

// Builds the entry list from the parser's events. Returning false stops the
// parser; `failure` then says why.
class ManifestEvents {
 public:
  bool null() { return value(json(nullptr)); }
  bool boolean(bool v) { return value(json(v)); }
  bool number_integer(json::number_integer_t v) { return value(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return value(json(v)); }
  bool number_float(json::number_float_t v, const std::string&) { return value(json(v)); }
  bool string(std::string& v) { return value(json(v)); }
  bool binary(json::binary_t&) { return value(json(nullptr)); }

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool key(std::string& name) {
    Level& level = stack_.back();
    if (!level.keys.insert(name).second) return fail(fmt::format("the key \"{}\" appears twice in one object", name));
    level.key = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return fail("not valid JSON"); }

  // The entries, once the whole text was read without a stop.
  ToolResult<std::vector<ExtractManifestEntry>> result() {
    if (failure_) return std::unexpected(ToolError::validation(std::move(*failure_)));
    if (format_ != "kdr-extract" || !version_one_ || !entries_seen_)
      return std::unexpected(ToolError::validation("not a kdr-extract manifest of version 1"));
    if (entry_failure_) return std::unexpected(ToolError::validation(std::move(*entry_failure_)));
    return std::move(entries_);
  }

 private:
  enum class Role { Document, Entries, Entry, Skipped };
  struct Level {
    Role role;
    bool object;
    std::set<std::string> keys;  // of an object, to refuse one given twice
    std::string key;             // the key of the value to come
  };

  bool fail(std::string why) {
    if (!failure_) failure_ = std::move(why);
    return false;
  }

  // Where a value lands: by the role of the level it is in and its key there.
  Role role_of_value(bool nested) const {
    if (stack_.empty()) return Role::Document;
    const Level& level = stack_.back();
    if (level.role == Role::Document && level.key == "entries" && !nested) return Role::Skipped;
    if (level.role == Role::Document && level.key == "entries") return Role::Entries;
    if (level.role == Role::Entries) return Role::Entry;
    return Role::Skipped;
  }

  bool open(bool object) {
    if (stack_.size() >= kMaxDepth) return fail(fmt::format("values are nested deeper than {} levels", kMaxDepth));
    Role role = role_of_value(true);
    if (role == Role::Document && !object) role = Role::Skipped;  // a list is no manifest; read on to check the text
    if (role == Role::Entries && object) role = Role::Skipped;
    if (role == Role::Entries) entries_seen_ = true;
    if (role == Role::Entry && !object) {
      note_entry_failure("not an object");
      role = Role::Skipped;
    }
    if (role == Role::Entry) row_ = json::object();
    if (!stack_.empty() && stack_.back().role == Role::Entry) row_[stack_.back().key] = json::array();  // not a scalar
    stack_.push_back(Level{role, object, {}, {}});
    return true;
  }

  bool close() {
    const Role role = stack_.back().role;
    stack_.pop_back();
    if (role == Role::Entry) {
      auto entry = parse_entry(row_, row_count_);
      if (!entry) note_entry_failure(entry.error().display());
      else if (!entry_failure_) entries_.push_back(std::move(*entry));
      ++row_count_;
      row_ = json();
    } else if (role == Role::Skipped && !stack_.empty() && stack_.back().role == Role::Entries) {
      ++row_count_;
    }
    return true;
  }

  bool value(json v) {
    if (stack_.empty()) return true;  // a bare value is no manifest
    const Level& level = stack_.back();
    switch (level.role) {
      case Role::Document:
        if (level.key == "format") format_ = v.is_string() ? v.get<std::string>() : std::string();
        if (level.key == "version") version_one_ = v.is_number() && v == 1;
        break;
      case Role::Entries:
        note_entry_failure("not an object");
        ++row_count_;
        break;
      case Role::Entry:
        row_[level.key] = std::move(v);
        break;
      case Role::Skipped:
        break;
    }
    return true;
  }

  void note_entry_failure(const std::string& why) {
    if (!entry_failure_) entry_failure_ = fmt::format("entry {}: {}", row_count_, why);
  }

  std::vector<Level> stack_;
  json row_;
  size_t row_count_ = 0;
  std::string format_;
  bool version_one_ = false;
  bool entries_seen_ = false;
  std::vector<ExtractManifestEntry> entries_;
  std::optional<std::string> entry_failure_;
  std::optional<std::string> failure_;
};

}  // namespace

ToolResult<std::vector<ExtractManifestEntry>> parse_extract_manifest(std::string_view text) {
  try {
    ManifestEvents events;
    (void)json::sax_parse(text, &events);
    return events.result();
  } catch (const std::bad_alloc&) {
    return std::unexpected(ToolError::validation(fmt::format("out of memory reading a manifest of {} bytes", text.size())));
  } catch (const std::exception&) {
    // The parser reports its errors through parse_error; this is only a guard.
    return std::unexpected(ToolError::validation("not valid JSON"));
  }
}

}  // namespace kdr
