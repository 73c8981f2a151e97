// Which entries of a patch are deltas: pieces of a newer archive's payloads,
// made whole only with the base's entries, never records of the kind their
// type id names. kdr ls and kdr serve go by the same rule: a listing shows a
// delta's kind as 'patch-delta', and a kind filter never keeps one.
import { CORE_NAMESPACE } from './manifest.js';
import { FLAG_ZSTD } from './format.js';

export const PATCH_FILE_ID = 0x50415443;
export const PATCH_TYPE_ID = 0xffffff03;
export const PATCH_DELTA_KIND = 'patch-delta';
// The producer marker the patch writer gives a delta, which it stores raw.
const DELTA_MARKER = 1;

// Whether a record with these flags, namespace and id is a delta, in an
// archive that is a patch (it holds the patch entry under its type id).
export function isDeltaRecord(flags, label, fileId) {
  return flags >> 2 === DELTA_MARKER && (flags & FLAG_ZSTD) === 0 && !(label === CORE_NAMESPACE && fileId === PATCH_FILE_ID);
}
