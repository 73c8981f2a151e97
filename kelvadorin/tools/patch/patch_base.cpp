/*
 * Computes the identity a patch records of an archive and the reference bytes a patch body is
 * decoded against. The identity is three values: the file length, a hash of the header with a
 * metadata block and index rebuilt from the reader's validated entries, and a hash of the
 * integrity manifest's bytes. patch_base_of keeps only the identity. patch_base_differences
 * compares two identities and words each mismatch, treating the hash of no bytes as the mark of an
 * archive without a manifest.
 */
#include "kelvadorin/tools/patch/patch_base.hpp"

#include <fmt/format.h>

#include <vector>

#include "kelvadorin/dat/file_type/integrity_manifest.hpp"
#include "kelvadorin/dat/internal/propagate.hpp"
#include "kelvadorin/tools/inspect/integrity.hpp"

namespace kdr {

// describe_patch_base hashes an empty byte string when read_integrity_manifest finds no manifest,
// so this value marks that case in a PatchBase.
uint64_t no_manifest_hash() { return integrity_hash({}); }

ToolResult<PatchBaseDescription> describe_patch_base(const KdrReader& reader, std::string_view name) {
  // Every read failure is wrapped with `name` put before the reader's own message.
  auto failed = [&](const DatError& e) {
    return std::unexpected(ToolError::from_dat(e, fmt::format("{}: {}", name, e.display())));
  };
  // The metadata block and index as stored, written again from what the reader validated.
  Bytes stored;
  // The metadata block is rebuilt only when the header gives it a size: a little-endian 32-bit
  // namespace count, then one encoded record per namespace. For example, two namespaces give 4
  // count bytes followed by two records.
  if (reader.header().metadata_size != 0) {
    Bytes count(4);
    store_le<uint32_t>(count.data(), static_cast<uint32_t>(reader.namespaces().size()));
    stored.insert(stored.end(), count.begin(), count.end());
    for (const KdrNamespaceIndexEntry& span : reader.namespaces()) {
      const auto record = encode_namespace_entry(span);
      stored.insert(stored.end(), record.begin(), record.end());
    }
  }
  // The iterator yields an error, an empty value at the end, or the next entry; entries are
  // appended in its order after the metadata.
  auto it = reader.entries();
  for (;;) {
    auto next = it.next();
    if (!next) return failed(next.error());
    if (!*next) break;
    const auto record = encode_entry(**next);
    stored.insert(stored.end(), record.begin(), record.end());
  }
  // A manifest that fails to read ends the call with that error; a missing one leaves
  // manifest_bytes empty.
  KDR_ASSIGN_OR_RETURN(auto manifest, read_integrity_manifest(reader));
  const Bytes manifest_bytes = manifest ? manifest->to_bytes() : Bytes{};
  // Only the re-encoded header and the rebuilt metadata and index go into this hasher; payload
  // bytes themselves are never fed to it.
  IntegrityHasher index;
  index.update(encode_header(reader.header()));
  index.update(stored);
  PatchBaseDescription out;
  out.identity = {reader.file_length(), index.digest(), integrity_hash(manifest_bytes)};
  // The reference is built from the same rebuilt bytes and manifest bytes as the identity, so both
  // describe one reading of the archive.
  out.reference = ArchivePatch::reference_of(stored, reader.header().entry_count, manifest_bytes);
  return out;
}

ToolResult<PatchBase> patch_base_of(const KdrReader& reader, std::string_view name) {
  KDR_ASSIGN_OR_RETURN(PatchBaseDescription d, describe_patch_base(reader, name));
  return d.identity;
}

PatchBase patch_result_identity(const ArchivePatch& patch) { return patch.result_identity(); }

std::string patch_base_differences(const PatchBase& have, const PatchBase& want) {
  std::vector<std::string> clauses;
  // Each mismatched field adds one clause; with all three fields equal the list stays empty and
  // the result is an empty string.
  if (have.length != want.length) clauses.push_back(fmt::format("its length is {} bytes, not {}", have.length, want.length));
  if (have.index_hash != want.index_hash)
    clauses.push_back(fmt::format("its header and index hash to {:016x}, not {:016x}", have.index_hash,
                                  want.index_hash));
  if (have.manifest_hash != want.manifest_hash) {
    // A side equal to the empty-input hash is worded as a missing manifest rather than as two hash
    // values.
    if (have.manifest_hash == no_manifest_hash())
      clauses.push_back("it has no integrity manifest, the base has one");
    else if (want.manifest_hash == no_manifest_hash())
      clauses.push_back("it has an integrity manifest, the base has none");
    else
      clauses.push_back(fmt::format("its integrity manifest hashes to {:016x}, not {:016x}", have.manifest_hash,
                                    want.manifest_hash));
  }
  // For example, a length and a manifest mismatch give two clauses with one "; " between them.
  return fmt::format("{}", fmt::join(clauses, "; "));
}

}  // namespace kdr
