/*
 * Counts an archive's index records into ArchiveTotals and renders them as report lines.
 * archive_totals walks the reader's entry iterator once and passes each record to add. add files
 * the record under the core tallies or the resource tallies by its namespace label.
 * describe_totals then formats the filled struct, taking the ratio from ratio().
 */
#include "kelvadorin/tools/inspect/archive_totals.hpp"

#include "kelvadorin/tools/text.hpp"

#include <fmt/format.h>

#include "kelvadorin/dat/file_type/indexed_integrity_manifest.hpp"
#include "kelvadorin/dat/file_type/motion_kinematics.hpp"
#include "kelvadorin/dat/resource_namespace.hpp"

namespace kdr {

double ArchiveTotals::ratio() const {
  // With no resource bytes the ratio is 1 rather than a division by zero, so an empty archive
  // prints 1.000.
  if (resource_bytes == 0) return 1.0;
  return static_cast<double>(stored_bytes) / static_cast<double>(resource_bytes);
}

void ArchiveTotals::add(const KdrEntry& e) {
  ++entries;
  compressed += e.is_zstd();
  if (e.namespace_label() == CORE_NAMESPACE) {
    ++core_entries;
    core_bytes += e.size;
    core_stored_bytes += e.comp_size;
    // Assigned, not summed: a later record with this id would replace the earlier one's size.
    if (e.file_id == MotionKinematics::FILE_ID) kinematics_bytes = e.size;
    // Once a manifest key has been seen the flag stays true, because later records can only OR
    // into it.
    integrity_manifest |= is_any_integrity_manifest_key(e.namespace_, e.file_id);
  } else {
    ++resource_entries;
    resource_bytes += e.size;
    stored_bytes += e.comp_size;
  }
}

ToolResult<ArchiveTotals> archive_totals(const KdrReader& reader) {
  ArchiveTotals t;
  auto it = reader.entries();
  while (true) {
    auto next = it.next();
    // A record that cannot be read ends the walk, and the partial totals are dropped.
    if (!next) return std::unexpected(ToolError::validation(next.error().display()));
    // An empty optional marks the end of the index.
    if (!*next) break;
    t.add(**next);
  }
  return t;
}

std::string describe_totals(const ArchiveTotals& t) {
  std::string text = fmt::format("resource bytes {} in {}\n", t.resource_bytes,
                                 counted(t.resource_entries, "entry", "entries"));
  text += fmt::format("stored bytes   {}\n", t.stored_bytes);
  text += fmt::format("ratio          {:.3f} (stored / resource bytes)\n", t.ratio());
  if (t.core_entries > 0)
    text += fmt::format("core assets    {}, {} bytes, {} stored (kinematics asset {} bytes; not in the ratio)\n",
                        counted(t.core_entries, "entry", "entries"), t.core_bytes, t.core_stored_bytes,
                        t.kinematics_bytes);
  return text;
}

}  // namespace kdr
