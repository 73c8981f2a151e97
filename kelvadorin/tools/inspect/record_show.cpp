/*
 * Turns one record, read by its key, into the show document in two steps that a front end may also
 * call separately. read_record_to_show refuses patch deltas, reads the bytes, picks the decoder,
 * and warns when the asked decoder differs from the key's. show_document decodes the bytes, adds
 * warnings about what the decoded record says about itself, and wraps it all with show_json.
 * show_record runs both steps and puts the read step's warnings first.
 */
#include "kelvadorin/tools/inspect/record_show.hpp"

#include <fmt/format.h>

#include "kelvadorin/dat/file_type/motion_kinematics.hpp"
#include "kelvadorin/dat/internal/propagate.hpp"
#include "kelvadorin/tools/inspect/entry_lookup.hpp"
#include "kelvadorin/tools/inspect/report_json.hpp"

#include "kelvadorin/tools/inspect/patch_entries.hpp"
namespace kdr {

namespace {

// A record that names another id than its key, or a kinematics asset without
// its magic, decodes all the same; said, since it is likely damaged or stored
// under the wrong key.
std::optional<std::string> self_description_doubt(std::string_view label, uint32_t id, ShowKind kind,
                                                  const nlohmann::ordered_json& json) {
  // The key is formatted as the same 0x%08X text that record_to_json writes, so a plain string
  // comparison against the JSON is enough.
  const std::string key = fmt::format("0x{:08X}", id);
  // A kinematics asset is judged only by its magic; any id field it holds is never compared with
  // the key.
  if (kind == ShowKind::Kinematics) {
    const std::string magic = fmt::format("0x{:08X}", MotionKinematics::MAGIC);
    // A missing magic field raises no doubt; only a magic that is present and differs does.
    if (json.contains("magic") && json["magic"] != magic)
      return fmt::format("{}:{} has the magic {}, not the kinematics asset's {}; it may be damaged", label, key,
                         json["magic"].get<std::string>(), magic);
    return std::nullopt;
  }
  // Only a string id counts. A record with no id, or with an id that is not a string, raises no
  // doubt.
  if (json.contains("id") && json["id"].is_string() && json["id"] != key)
    return fmt::format("{}:{} holds the id {} in its own id field; it may be damaged or stored under the wrong key",
                       label, key, json["id"].get<std::string>());
  return std::nullopt;
}

}  // namespace

ToolResult<RecordToShow> read_record_to_show(const KdrReader& reader, std::string_view label, uint32_t file_id,
                                             std::string_view archive, std::optional<ShowKind> asked) {
  RecordToShow record;
  // A patch's delta is a zstd frame that decodes only with the base's entry:
  // no record to show, whatever its type id says.
  if (auto entry = reader.find_entry_in_namespace(label, file_id);
      entry && is_patch_delta(*entry) && is_patch_archive(reader))
    return std::unexpected(ToolError::coded(
        ErrorCode::Unsupported,
        fmt::format("{}: {}:0x{} is part of a patch: a change of the base archive's entry, readable only with it; "
                    "apply the patch with kdr sync PATCH TARGET",
                    archive, label, hex_id(file_id))));
  // Reading comes before the decoder is chosen, so a missing record fails with the lookup's error
  // and carries no mismatch warning.
  KDR_ASSIGN_OR_RETURN(record.bytes, read_record(reader, label, file_id, archive));
  // With no decoder asked for, the key picks it, so there is nothing to warn about. The mismatch
  // check runs only for an explicit request, and it yields nothing for Raw or for the key's own
  // kind.
  record.kind = asked.value_or(show_kind_for(label, file_id));
  if (asked)
    if (auto mismatch = show_kind_mismatch(label, file_id, *asked)) record.warnings.push_back(std::move(*mismatch));
  return record;
}

ToolResult<ShownRecord> show_document(const RecordToShow& record, std::string_view label, uint32_t file_id) {
  // file_id is passed so that a texture's picture refusal can name the key the texture was read
  // by.
  auto json = record_to_json(record.kind, record.bytes, file_id);
  // Any refusal by the decoder becomes Corruption, with the key, the decoder's name and the
  // decoder's whole description.
  if (!json)
    return std::unexpected(ToolError::coded(ErrorCode::Corruption,
                                            fmt::format("cannot decode {}:0x{:08X} as {}: {}", label, file_id,
                                                        show_kind_name(record.kind), json.error())));
  ShownRecord shown;
  if (auto doubt = self_description_doubt(label, file_id, record.kind, *json)) shown.warnings.push_back(std::move(*doubt));
  shown.document = show_json(label, file_id, show_kind_name(record.kind), std::move(*json));
  return shown;
}

ToolResult<ShownRecord> show_record(const KdrReader& reader, std::string_view label, uint32_t file_id,
                                    std::string_view archive, std::optional<ShowKind> asked) {
  KDR_ASSIGN_OR_RETURN(RecordToShow record, read_record_to_show(reader, label, file_id, archive, asked));
  KDR_ASSIGN_OR_RETURN(ShownRecord shown, show_document(record, label, file_id));
  // The read step's warnings go in front, so the list keeps the order in which the two steps ran.
  shown.warnings.insert(shown.warnings.begin(), std::make_move_iterator(record.warnings.begin()),
                        std::make_move_iterator(record.warnings.end()));
  return shown;
}

}  // namespace kdr
