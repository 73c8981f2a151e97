// The KDR byte format: a 24-byte header, the payloads, the namespace
// metadata block, then the index of 60-byte records sorted by (namespace,
// file id); all integers little-endian. The open checks run in the C++
// reader's order with its messages.
import { KdrError, binRead, corruption } from './errors.js';
import { labelFromBytes, compareNamespaces } from './namespace.js';
import { kindName } from './kinds.js';

export const HEADER_SIZE = 24;
export const ENTRY_SIZE = 60;
export const NAMESPACE_ENTRY_SIZE = 40;
export const VERSION = 2;
export const FLAG_ZSTD = 0x01;
const U32_MAX = 0xffffffffn;
const U64_MAX = 0xffffffffffffffffn;

const view = (bytes) => new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);

export function decodeHeader(bytes) {
  const v = view(bytes);
  return {
    magic: bytes.subarray(0, 4),
    version: v.getUint32(4, true),
    entryCount: v.getUint32(8, true),
    indexOffset: v.getBigUint64(12, true),
    metadataSize: v.getUint32(20, true),
  };
}

// The checks of a header against the file's length; returns the numbers
// later reads use (safe integers: every one is at most the file's length).
export function checkHeader(h, fileLength) {
  const m = h.magic;
  if (m[0] !== 0x4b || m[1] !== 0x44 || m[2] !== 0x52 || m[3] !== 0)
    throw new KdrError('Corruption', 'Invalid magic for format: KDR', { format: 'KDR', variant: 'InvalidMagic' });
  if (h.version !== VERSION)
    throw new KdrError('Corruption', `Unsupported version: ${h.version}`, { version: h.version, variant: 'UnsupportedVersion' });
  const indexSize = BigInt(h.entryCount) * BigInt(ENTRY_SIZE);
  if (indexSize > U32_MAX) throw corruption('KDR index size overflow');
  const indexEnd = h.indexOffset + indexSize;
  if (indexEnd > U64_MAX) throw corruption('KDR index range overflow');
  if (indexEnd > BigInt(fileLength))
    throw corruption(`KDR index extends beyond file size (${indexEnd} > ${fileLength})`);
  if (BigInt(h.metadataSize) > h.indexOffset) throw corruption('KDR metadata offset underflow');
  const metadataOffset = h.indexOffset - BigInt(h.metadataSize);
  if (metadataOffset < BigInt(HEADER_SIZE)) throw corruption(`KDR metadata offset ${metadataOffset} is within header area`);
  if (h.entryCount !== 0 && h.metadataSize === 0)
    throw corruption('KDR v2 archives with entries must include namespace metadata');
  return { indexOffset: Number(h.indexOffset), indexEnd: Number(indexEnd), metadataOffset: Number(metadataOffset) };
}

// The namespace records of a metadata block of `metadataSize` bytes, given
// as `read(offset, length)` relative to the block: the count first, the rest
// only once the count agrees with the size, so a claimed size costs nothing.
export async function readNamespaceSpans(read, metadataSize, entryCount) {
  if (metadataSize === 0) return [];
  if (metadataSize < 4) throw binRead('failed to fill whole buffer');
  const head = await read(0, 4);
  const count = view(head).getUint32(0, true);
  const required = 4 + NAMESPACE_ENTRY_SIZE * count;
  if (required !== metadataSize)
    throw corruption(`KDR metadata size mismatch: header says ${metadataSize}, metadata contents require ${required}`);
  const block = await read(4, metadataSize - 4);
  const v = view(block);
  const spans = [];
  let expected = 0;
  for (let i = 0; i < count; ++i) {
    const at = i * NAMESPACE_ENTRY_SIZE;
    const bytes = block.slice(at, at + 32);
    const label = labelFromBytes(bytes);
    const startIndex = v.getUint32(at + 32, true);
    const count_ = v.getUint32(at + 36, true);
    if (spans.length > 0 && compareNamespaces(spans[spans.length - 1].bytes, bytes) >= 0)
      throw corruption('KDR namespace metadata is not strictly sorted');
    if (startIndex !== expected)
      throw corruption(`KDR namespace metadata is not contiguous: expected start ${expected}, found ${startIndex}`);
    const end = startIndex + count_;
    if (end > 0xffffffff) throw corruption('KDR namespace span overflow');
    if (end > entryCount) throw corruption(`KDR namespace span exceeds total entry count (${end} > ${entryCount})`);
    spans.push({ label, bytes, startIndex, entryCount: count_ });
    expected = end;
  }
  if (expected !== entryCount)
    throw corruption(`KDR namespace metadata covered ${expected} entries but header declares ${entryCount}`);
  return spans;
}

export function fileIdAt(records, at) {
  return view(records).getUint32(at + 32, true);
}

export function typeIdAt(records, at) {
  return view(records).getUint32(at + 36, true);
}

export function flagsAt(records, at) {
  return records[at + 56];
}

export function sizeAt(records, at) {
  return view(records).getUint32(at + 48, true);
}

/**
 * One index record at byte `at` of `records`; `label` is its run's.
 * @param {Uint8Array} records
 * @param {number} at
 * @param {string} label
 * @returns {import('./archive.js').Entry}
 */
export function decodeEntry(records, at, label) {
  const v = view(records);
  const offset = v.getBigUint64(at + 40, true);
  const flags = records[at + 56];
  return {
    namespace: label,
    fileId: v.getUint32(at + 32, true),
    typeId: v.getUint32(at + 36, true),
    kind: kindName(v.getUint32(at + 36, true)),
    offset: offset <= BigInt(Number.MAX_SAFE_INTEGER) ? Number(offset) : offset,
    size: v.getUint32(at + 48, true),
    compSize: v.getUint32(at + 52, true),
    flags,
    compressed: (flags & FLAG_ZSTD) !== 0,
    marker: flags >> 2,
  };
}
