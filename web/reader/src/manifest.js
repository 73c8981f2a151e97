// The integrity manifest: an optional core entry listing, for every other
// entry, its type id, decoded size and XXH3-64 hash. Byte form (little-
// endian): magic, version 1, algorithm 1, count N, then N records of 52
// bytes (namespace 32, file id, type id, size, hash u64) in key order.
import { hexId } from './errors.js';
import { labelFromBytes, compareNamespaces } from './namespace.js';

export const MANIFEST_FILE_ID = 0x494e5447;
export const MANIFEST_TYPE_ID = 0xffffff02;
export const CORE_NAMESPACE = 'kelvadorin/core';
const HEADER_SIZE = 16;
const RECORD_SIZE = 52;

// The most bytes a stored manifest of an archive of `entryCount` entries
// takes: all of them listed, and zstd's bound on growth if compressed.
export function mostManifestBytes(entryCount) {
  const raw = HEADER_SIZE + RECORD_SIZE * entryCount;
  return raw + Math.ceil(raw / 256) + 128;
}

const hex32 = (v) => `0x${hexId(v)}`;

// The records of a manifest's bytes, or throws an Error whose message is the
// C++ decoder's description of what is wrong.
export function parseManifest(bytes) {
  const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const refuse = (message, at) => new Error(`integrity manifest: ${message} at position ${at}`);
  const need = (at) => {
    if (bytes.length < at + 4) throw new Error('failed to fill whole buffer');
  };
  need(0);
  const magic = v.getUint32(0, true);
  if (magic !== MANIFEST_FILE_ID) throw refuse(`magic ${hex32(magic)} is not ${hex32(MANIFEST_FILE_ID)}`, 0);
  need(4);
  const version = v.getUint32(4, true);
  if (version !== 1) throw refuse(`version ${version} is not supported (only 1 is)`, 4);
  need(8);
  const algorithm = v.getUint32(8, true);
  if (algorithm !== 1) throw refuse(`hash algorithm ${algorithm} is unknown (1 is XXH3-64)`, 8);
  need(12);
  const count = v.getUint32(12, true);
  const expected = HEADER_SIZE + RECORD_SIZE * count;
  if (bytes.length !== expected)
    throw refuse(`${bytes.length} bytes do not hold the 16 + 52 × ${count} = ${expected} its count needs`, 12);
  // Checked once, record by record, and then searched as the bytes they
  // are: a million records cost their 52 bytes each, not an object each.
  const nsAt = (i) => bytes.subarray(HEADER_SIZE + RECORD_SIZE * i, HEADER_SIZE + RECORD_SIZE * i + 32);
  let label = null;
  for (let i = 0; i < count; ++i) {
    const at = HEADER_SIZE + RECORD_SIZE * i;
    const fileId = v.getUint32(at + 32, true);
    const c = i === 0 ? 1 : compareNamespaces(nsAt(i), nsAt(i - 1));
    if (c !== 0) {
      try {
        label = labelFromBytes(nsAt(i));
      } catch (e) {
        throw refuse(`record ${i}: ${e.message}`, at);
      }
    }
    const key = `${label}:0x${hexId(fileId)}`;
    if (fileId === MANIFEST_FILE_ID && label === CORE_NAMESPACE)
      throw refuse(`record ${i} lists the manifest's own entry ${key}`, at);
    if (i > 0) {
      const previousId = v.getUint32(at - RECORD_SIZE + 32, true);
      const order = c < 0 ? -1 : c > 0 ? 1 : fileId > previousId ? 1 : fileId === previousId ? 0 : -1;
      if (order <= 0) {
        const previous = `${labelFromBytes(nsAt(i - 1))}:0x${hexId(previousId)}`;
        throw refuse(`record ${i} (${key}) ${order === 0 ? 'repeats' : 'is out of order after'} ${previous}`, at);
      }
    }
  }
  return {
    count,
    // The record of a key ({ typeId, size, hash }), or null.
    find(nsBytes, fileId) {
      let lo = 0, hi = count;
      while (lo < hi) {
        const mid = (lo + hi) >> 1;
        const at = HEADER_SIZE + RECORD_SIZE * mid;
        const c = compareNamespaces(nsAt(mid), nsBytes) || v.getUint32(at + 32, true) - fileId;
        if (c === 0) return { typeId: v.getUint32(at + 36, true), size: v.getUint32(at + 40, true), hash: v.getBigUint64(at + 44, true) };
        if (c < 0) lo = mid + 1;
        else hi = mid;
      }
      return null;
    },
  };
}

export const manifestKey = (label, fileId) => `${label}\u0000${fileId >>> 0}`;

// The integrity manifest in index order: N hashes of 8 bytes (index record
// i's at 8 × i, 0 at its own position), a directory of 20 bytes per page of
// R records (first file id, XXH3-64 of the page's vouched fields: namespace,
// file id, type id and size, 44 bytes a record; XXH3-64 of its 8 × R hash
// bytes), then a footer of 32 bytes (magic, version 2, algorithm 1, N, R,
// reserved, XXH3-64 of the directory and the footer's first 24 bytes).
export const INDEXED_FILE_ID = 0x494e5432;
export const INDEXED_TYPE_ID = 0xffffff04;
export const INDEXED_FOOTER_SIZE = 32;
export const INDEXED_PAGE_RECORD_SIZE = 20;
const INDEXED_MAX_PAGE_RECORDS = 65536;

// The footer of an index-order manifest entry of `entrySize` bytes in an
// archive of `entryCount` entries, or throws an Error describing the fault.
export function parseIndexedFooter(bytes, entrySize, entryCount) {
  const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const refuse = (message, at) => new Error(`indexed integrity manifest: ${message} at position ${at}`);
  const magic = v.getUint32(0, true);
  if (magic !== INDEXED_FILE_ID) throw refuse(`magic ${hex32(magic)} is not ${hex32(INDEXED_FILE_ID)}`, 0);
  const version = v.getUint32(4, true);
  if (version !== 2) throw refuse(`version ${version} is not supported (only 2 is)`, 4);
  const algorithm = v.getUint32(8, true);
  if (algorithm !== 1) throw refuse(`hash algorithm ${algorithm} is unknown (1 is XXH3-64)`, 8);
  const count = v.getUint32(12, true);
  const pageRecords = v.getUint32(16, true);
  if (count !== entryCount) throw refuse(`it lists ${count} entries, the index holds ${entryCount}`, 12);
  if (pageRecords === 0 || pageRecords > INDEXED_MAX_PAGE_RECORDS)
    throw refuse(`${pageRecords} records per page is outside 1 to ${INDEXED_MAX_PAGE_RECORDS}`, 16);
  const pageCount = Math.ceil(count / pageRecords);
  const directoryOffset = 8 * count;
  const size = directoryOffset + INDEXED_PAGE_RECORD_SIZE * pageCount + INDEXED_FOOTER_SIZE;
  if (size !== entrySize)
    throw refuse(`it is ${entrySize} bytes, where ${count} entries in pages of ${pageRecords} need ${size}`, 12);
  return { count, pageRecords, pageCount, directoryOffset };
}

// One directory record: the page's first file id and its two hashes as hex.
export function parseIndexedPageRecord(bytes) {
  const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const hex = (at) => v.getBigUint64(at, true).toString(16).padStart(16, '0');
  return { firstFileId: v.getUint32(0, true), keysHash: hex(4), hashesHash: hex(12) };
}

// The vouched fields of `count` index records as stored (60 bytes each).
export function vouchedFields(records, count) {
  const out = new Uint8Array(44 * count);
  for (let i = 0; i < count; ++i) {
    out.set(records.subarray(60 * i, 60 * i + 40), 44 * i);
    out.set(records.subarray(60 * i + 48, 60 * i + 52), 44 * i + 40);
  }
  return out;
}
