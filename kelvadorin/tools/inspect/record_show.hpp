// One record shown as `kdr show` and serve's show show it: read by its key,
// decoded by the decoder asked for or else the one its key says, into the
// show document, with the warnings that go with it (a decoder other than the
// key's, a record naming another id than its key, a kinematics asset without
// its magic). Each front end prints or sends the warnings its own way.
//
// Threading: stateless functions; they read through the reader only, so they
// are as thread-safe as the reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/tools/error.hpp"
#include "kelvadorin/tools/inspect/record_json.hpp"

namespace kdr {

// A record read to be shown, before it is decoded.
struct RecordToShow {
  ShowKind kind = ShowKind::Raw;      // the decoder: the one asked for, else the key's
  Bytes bytes;                        // the record's bytes, decoded from the archive
  std::vector<std::string> warnings;  // given before decoding: the asked decoder is not the key's
};

// Reads (label, file_id) of the archive shown as `archive`; a failure is the
// entry lookup's (see entry_lookup.hpp), and nothing is warned of then.
ToolResult<RecordToShow> read_record_to_show(const KdrReader& reader, std::string_view label, uint32_t file_id,
                                             std::string_view archive, std::optional<ShowKind> asked = std::nullopt);

struct ShownRecord {
  nlohmann::ordered_json document;  // show_json's: the key, the decoder's name and the decoded record
  std::vector<std::string> warnings;
};

// The show document of `record`, and the warnings what it holds calls for: it
// decodes all the same, but is likely damaged or stored under the wrong key.
// A record the decoder refuses is Corruption, "cannot decode <key> as <kind>: <why>".
ToolResult<ShownRecord> show_document(const RecordToShow& record, std::string_view label, uint32_t file_id);

// Both steps, with the warnings of both in order; for a front end that
// answers with the whole document or the failure alone.
ToolResult<ShownRecord> show_record(const KdrReader& reader, std::string_view label, uint32_t file_id,
                                    std::string_view archive, std::optional<ShowKind> asked = std::nullopt);

}  // namespace kdr
