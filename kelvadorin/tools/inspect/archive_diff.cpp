/*
 * Compares two archives namespace by namespace by merging their index spans, which are in
 * ascending file-id order, and reports each key added, removed or changed to a callback.
 * SpanCursor walks one archive's span and rejects ids that do not strictly ascend, since the merge
 * depends on that order. Pairs with equal keys are compared by type id and size. Only when the
 * sizes match are they compared by a hash, taken from each side's integrity manifest when one was
 * loaded, or read from the payload otherwise. Read errors are prefixed with the archive's name and
 * end the comparison.
 */
#include "kelvadorin/tools/inspect/archive_diff.hpp"

#include <set>

#include "kelvadorin/tools/inspect/integrity.hpp"
#include "kelvadorin/dat/internal/propagate.hpp"

namespace kdr {

namespace {

// A failure to read one archive, naming which.
ToolError naming(std::string_view archive_name, const ToolError& error) {
  // The result is a validation error whose text is "<archive>: <error text>".
  return ToolError::validation(fmt::format("{}: {}", archive_name, error.display()));
}

template <class T>
ToolResult<T> naming(std::string_view archive_name, ToolResult<T> result) {
  // A success passes through unchanged.
  if (!result) return std::unexpected(naming(archive_name, result.error()));
  return result;
}

// One side of the comparison: its reader, its name for failures and, when it
// has one, its manifest.
struct Side {
  const KdrReader& reader;
  std::string_view name;
  std::shared_ptr<const IntegrityManifest> manifest;
};

// The decoded bytes' hash: the manifest's, or hashed from the payload.
ToolResult<uint64_t> hash_of(const Side& side, const KdrEntry& e, uint64_t& hashed) {
  // `hashed` is a counter handed to entry_integrity_hash. diff_archives passes
  // report.payloads_hashed, so the payloads read are tallied there.
  return naming(side.name, entry_integrity_hash(side.reader, e, side.manifest.get(), &hashed));
}

// The entries of one namespace of one archive, in index order, which must be
// strictly ascending file ids: the merge below relies on it.
class SpanCursor {
 public:
  // A null span leaves no iterator, so next yields nothing at once. A namespace present in only
  // one archive then reads as empty on the other side.
  SpanCursor(const KdrReader& reader, const KdrNamespaceIndexEntry* span, std::string_view side,
             std::string_view name, std::string_view label)
      : it_(span ? std::optional(reader.entries(*span)) : std::nullopt), side_(side), name_(name), label_(label) {}
  ToolResult<std::optional<KdrEntry>> next() {
    if (!it_) return std::optional<KdrEntry>();
    auto n = it_->next();
    // An iterator read error is wrapped with this archive's name.
    if (!n) return std::unexpected(naming(name_, ToolError(ToolError::DatRead{0, n.error()})));
    if (*n) {
      // `<=` also rejects a repeated id. For example, 0x01000001 after 0x0E00000E ends the
      // comparison with this error.
      if (previous_ && (*n)->file_id <= *previous_)
        return std::unexpected(ToolError::validation(fmt::format(
            "the {} archive's index is out of order: {} 0x{:08X} follows 0x{:08X}; kdr verify rejects this archive",
            side_, label_, (*n)->file_id, *previous_)));
      previous_ = (*n)->file_id;
    }
    return *n;
  }

 private:
  std::optional<KdrReader::EntryIterator> it_;
  std::string_view side_;
  std::string_view name_;
  std::string_view label_;
  std::optional<uint32_t> previous_;
};

// Linear scan over the archive's namespace spans. Returns nullptr when the archive lacks `label`.
const KdrNamespaceIndexEntry* span_of(const KdrReader& reader, std::string_view label) {
  for (const auto& span : reader.namespaces())
    if (span.namespace_label() == label) return &span;
  return nullptr;
}

}  // namespace

ToolResult<DiffReport> diff_archives(const KdrReader& old_archive, const KdrReader& new_archive,
                                     const DiffOptions& options,
                                     const std::function<void(const DiffEntry&)>& on_difference,
                                     const ByteProgress& progress) {
  const std::optional<std::string_view>& namespace_label = options.namespace_label;
  // The stored bytes between the header and the metadata block before the index. For example,
  // index_offset 500 with metadata_size 40 gives 460 − KDR_HEADER_SIZE, or 0 when that would not
  // be positive.
  auto data_region = [](const KdrReader& r) {
    const uint64_t end = r.header().index_offset - r.header().metadata_size;
    return end > KDR_HEADER_SIZE ? end - KDR_HEADER_SIZE : 0;
  };
  const uint64_t progress_total = data_region(old_archive) + data_region(new_archive);
  uint64_t progress_done = 0;
  std::shared_ptr<const IntegrityManifest> old_manifest, new_manifest;
  // With read_payloads set, both manifests stay null and every hash is read from the payload.
  if (!options.read_payloads) {
    KDR_ASSIGN_OR_RETURN(old_manifest, naming(options.old_name, read_integrity_manifest(old_archive)));
    KDR_ASSIGN_OR_RETURN(new_manifest, naming(options.new_name, read_integrity_manifest(new_archive)));
  }
  const Side old_side{old_archive, options.old_name, std::move(old_manifest)},
      new_side{new_archive, options.new_name, std::move(new_manifest)};
  DiffReport report;
  // True only when a manifest was actually loaded, so both flags are false under read_payloads.
  report.old_has_manifest = old_side.manifest != nullptr;
  report.new_has_manifest = new_side.manifest != nullptr;

  // Namespaces of both archives in label order, which is their byte order.
  std::set<std::string> labels;
  // The set merges and deduplicates labels, so a namespace that appears in either archive is
  // visited once.
  for (const auto* reader : {&old_archive, &new_archive})
    for (const auto& span : reader->namespaces()) labels.emplace(span.namespace_label());

  for (const std::string& label : labels) {
    if (namespace_label && label != *namespace_label) continue;
    DiffCounts& counts = report.per_namespace[label];
    SpanCursor olds(old_archive, span_of(old_archive, label), "old", options.old_name, label),
        news(new_archive, span_of(new_archive, label), "new", options.new_name, label);
    // Each cursor is primed with its first entry. A missing entry means that side is exhausted.
    KDR_ASSIGN_OR_RETURN(std::optional<KdrEntry> o, olds.next());
    KDR_ASSIGN_OR_RETURN(std::optional<KdrEntry> n, news.next());
    while (o || n) {
      DiffEntry d{label, 0, DiffKind::Changed, std::nullopt, std::nullopt, false, false};
      // The side with the smaller id holds a key the other lacks. For example, old 0x0E00000E
      // against new 0x0E000018 reports the old one removed and advances only the old cursor.
      if (o && (!n || o->file_id < n->file_id)) {
        d.file_id = o->file_id;
        d.kind = DiffKind::Removed;
        d.old_entry = o;
        KDR_ASSIGN_OR_RETURN(o, olds.next());
      } else if (n && (!o || n->file_id < o->file_id)) {
        d.file_id = n->file_id;
        d.kind = DiffKind::Added;
        d.new_entry = n;
        KDR_ASSIGN_OR_RETURN(n, news.next());
      } else {
        // Equal ids form a pair, and both cursors advance.
        d.file_id = o->file_id;
        d.old_entry = o;
        d.new_entry = n;
        KDR_ASSIGN_OR_RETURN(o, olds.next());
        KDR_ASSIGN_OR_RETURN(n, news.next());
      }
      if (progress) {
        // Stored sizes of both sides are added, so the reported count never decreases.
        progress_done += (d.old_entry ? d.old_entry->comp_size : 0) + (d.new_entry ? d.new_entry->comp_size : 0);
        progress(progress_done, progress_total);
      }
      // Manifest entries are skipped after their bytes count toward progress, and they are added
      // to no count.
      if (is_written_with_integrity(label, d.file_id)) continue;
      if (d.kind == DiffKind::Changed) {
        d.type_changed = d.old_entry->type_id != d.new_entry->type_id;
        // Different sizes already mean different bytes, so no hash is needed.
        if (d.old_entry->size != d.new_entry->size) {
          d.bytes_changed = true;
        } else {
          KDR_ASSIGN_OR_RETURN(uint64_t a, hash_of(old_side, *d.old_entry, report.payloads_hashed));
          KDR_ASSIGN_OR_RETURN(uint64_t b, hash_of(new_side, *d.new_entry, report.payloads_hashed));
          d.bytes_changed = a != b;
        }
        if (!d.type_changed && !d.bytes_changed) {
          ++counts.unchanged;
          ++report.total.unchanged;
          continue;
        }
      }
      // The pointer-to-member selects one counter, so per_namespace and total always bump the same
      // field.
      uint64_t DiffCounts::*field = d.kind == DiffKind::Added     ? &DiffCounts::added
                                    : d.kind == DiffKind::Removed ? &DiffCounts::removed
                                                                  : &DiffCounts::changed;
      ++(counts.*field);
      ++(report.total.*field);
      if (on_difference) on_difference(d);
    }
  }
  return report;
}

}  // namespace kdr
