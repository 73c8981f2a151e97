// What changed between two archives: entries added, removed and changed (in
// bytes or type id), key by key in index order. Contents are compared by the
// XXH3-64 of the decoded bytes: from the integrity manifest where an archive
// has one (unless the payloads are to be read), hashed from the payload
// otherwise; two archives that store the same contents differently (raw or
// compressed) are identical. A manifest vouches for what its archive was
// written with, not for the bytes stored now: only reading the payloads sees
// a corrupted one. The manifest entries themselves are not compared.
//
// Threading: calls share no state, so separate calls may run on separate
// threads; the objects a call is given belong to it while it runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kelvadorin/dat/archive/reader.hpp"
#include "kelvadorin/tools/error.hpp"
#include "kelvadorin/tools/run/progress.hpp"

namespace kdr {

enum class DiffKind { Added, Removed, Changed };

struct DiffEntry {
  std::string namespace_label;
  uint32_t file_id = 0;
  DiffKind kind = DiffKind::Changed;
  // The entry in the old and the new archive (absent when added or removed).
  std::optional<KdrEntry> old_entry;
  std::optional<KdrEntry> new_entry;
  bool bytes_changed = false;  // Changed: the decoded bytes differ
  bool type_changed = false;   // Changed: the type id differs
};

struct DiffCounts {
  uint64_t added = 0;
  uint64_t removed = 0;
  uint64_t changed = 0;
  uint64_t unchanged = 0;
  bool identical() const { return added == 0 && removed == 0 && changed == 0; }
};

struct DiffReport {
  DiffCounts total;
  std::map<std::string, DiffCounts> per_namespace;
  // Entries whose payload was read and hashed; 0 when both manifests answered.
  uint64_t payloads_hashed = 0;
  // Whether each side's hashes came from its integrity manifest (entries it
  // does not vouch for are still hashed from their payloads).
  bool old_has_manifest = false;
  bool new_has_manifest = false;
  bool identical() const { return total.identical(); }
};

struct DiffOptions {
  // Only this namespace's entries.
  std::optional<std::string_view> namespace_label = std::nullopt;
  // Hash every payload compared, never taking a manifest's word for it.
  bool read_payloads = false;
  // How a failure to read one archive names it: "<name>: <what failed>".
  std::string_view old_name = "the old archive";
  std::string_view new_name = "the new archive";
};

// Compares `old_archive` with `new_archive` and hands every difference to
// `on_difference` as it is found, in namespace and file id order. `progress`
// is told the stored bytes of the entries compared so far out of both
// archives' data regions. An index whose file ids do not strictly ascend
// within a namespace is an error: the answer would be wrong, not different.
ToolResult<DiffReport> diff_archives(const KdrReader& old_archive, const KdrReader& new_archive,
                                     const DiffOptions& options,
                                     const std::function<void(const DiffEntry&)>& on_difference,
                                     const ByteProgress& progress = {});

}  // namespace kdr
