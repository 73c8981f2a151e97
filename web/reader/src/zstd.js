// zstd payloads decoded as the C++ reader's decoder decodes them, with
// memory bounded by what the payload can really yield: the output grows with
// the bytes produced, and neither the entry's claimed size nor a frame
// header sizes a buffer on its own. Frames are found by their block headers
// and decoded one at a time, so that each one's stated size and checksum are
// held to as the zstd library holds them.
import { Decompress } from 'fzstd';

import { joinChunks } from './bytes.js';

const BLOCK_MAX = 128 * 1024;
const FRAME_MAGIC = 0xfd2fb528;
// What the zstd library decodes in one call rather than in a stream: a
// payload whose first frame states at most this much (64 KiB, or 32 times
// the stored bytes).
const oneCallMost = (compSize) => Math.max(64 * 1024, 32 * compSize);
// The largest window the library grants a frame decoded in a stream, and
// the largest it grants at all.
const STREAM_WINDOW_MOST = 2 ** 27;
const WINDOW_MOST = 2 ** 31;

// The most bytes `compSize` stored bytes can decode to: every block of a
// frame takes at least 3 bytes of header and yields at most 128 KiB.
export function mostOutput(compSize) {
  return Math.ceil(compSize / 3) * BLOCK_MAX;
}

const u32 = (b, at) => (b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (b[at + 3] << 24)) >>> 0;
const isSkippable = (magic) => (magic & 0xfffffff0) === 0x184d2a50;

function windowOf(descriptor) {
  const base = 2 ** (10 + (descriptor >> 3));
  return base + (base / 8) * (descriptor & 7);
}

// The header of the frame at `at`: its length, stated content size (null
// when none), window, where its window descriptor is (-1 in a single-segment
// frame), and whether a checksum ends it; null when it cannot be decoded.
function frameHeader(payload, at) {
  if (payload.length - at < 5 || u32(payload, at) !== FRAME_MAGIC) return null;
  const flags = payload[at + 4];
  if (flags & 0x08) return null;  // a reserved bit
  const singleSegment = (flags >> 5) & 1;
  const dictBytes = [0, 1, 2, 4][flags & 3];
  const fcsFlag = flags >> 6;
  const sizeBytes = fcsFlag ? 1 << fcsFlag : singleSegment;
  const windowAt = singleSegment ? -1 : at + 5;
  let p = at + 5 + (singleSegment ? 0 : 1);
  if (payload.length < p + dictBytes + sizeBytes) return null;
  let dictId = 0;
  for (let i = dictBytes - 1; i >= 0; --i) dictId = dictId * 256 + payload[p + i];
  p += dictBytes;
  let stated = null;
  if (sizeBytes > 0) {
    stated = 0;
    for (let i = sizeBytes - 1; i >= 0; --i) stated = stated * 256 + payload[p + i];
    if (sizeBytes === 2) stated += 256;
  }
  p += sizeBytes;
  return {
    length: p - at, stated, dictId, windowAt, checksum: ((flags >> 2) & 1) === 1, storedChecksum: 0,
    window: singleSegment ? stated : windowOf(payload[windowAt]),
  };
}

// The frames of a payload, in order, each with its bytes; skippable frames
// are left out. Null when the payload is not whole frames.
function splitFrames(payload) {
  /** @type {any[] & { skippedFirst?: boolean }} */
  const frames = [];
  for (let at = 0; at < payload.length;) {
    if (payload.length - at < 8 && isSkippable(payload.length - at >= 4 ? u32(payload, at) : 0)) return null;
    if (payload.length - at >= 8 && isSkippable(u32(payload, at))) {
      at += 8 + u32(payload, at + 4);
      if (at > payload.length) return null;
      if (frames.length === 0) frames.skippedFirst = true;
      continue;
    }
    const header = frameHeader(payload, at);
    if (!header) return null;
    let p = at + header.length;
    for (let last = 0; !last;) {
      if (payload.length - p < 3) return null;
      const block = payload[p] | (payload[p + 1] << 8) | (payload[p + 2] << 16);
      const type = (block >> 1) & 3;
      if (type === 3) return null;  // reserved
      last = block & 1;
      p += 3 + (type === 1 ? 1 : block >>> 3);
      if (p > payload.length) return null;
    }
    if (header.checksum) {
      if (payload.length - p < 4) return null;
      header.storedChecksum = u32(payload, p);
      p += 4;
    }
    frames.push({ ...header, bytes: payload.subarray(at, p) });
    at = p;
  }
  return frames;
}

// A copy of a frame whose window descriptor asks for no more than `bound`
// bytes, when it asked for more: no back-reference reaches further than the
// output already produced, so the frame decodes the same.
function withBoundedWindow(frame, bound) {
  if (frame.windowAt < 0 || frame.window <= bound) return frame.bytes;
  let exponent = 0;
  while (2 ** (10 + exponent) < bound && exponent < 31) ++exponent;
  const copy = frame.bytes.slice();
  copy[5] = exponent << 3;
  return copy;
}

let xxh64Promise = null;
// The low 32 bits of XXH64 (seed 0) of `chunks`, as a frame's checksum holds them.
async function frameChecksum(chunks) {
  xxh64Promise ??= import('hash-wasm').then((m) => m.createXXHash64(0, 0));
  const h = await xxh64Promise;
  h.init();
  for (const c of chunks) h.update(c);
  return parseInt(h.digest('hex').slice(8), 16) >>> 0;
}

/**
 * The decoded bytes of a zstd payload that must yield at most `capacity`
 * bytes, or null when it does not decode: any decoder failure, a frame
 * stating more than `capacity` or other than it yields, a wrong checksum, a
 * window the zstd library refuses, or output past `capacity`.
 */
export async function decodeZstd(payload, capacity) {
  const frames = splitFrames(payload);
  if (!frames || frames.length === 0) return null;
  // The library sizes its first attempt by what the first frame states (0
  // for a skippable one) and decodes in one call when that is small.
  const firstStated = frames.skippedFirst ? 0 : frames[0].stated;
  if (firstStated !== null && firstStated > capacity) return null;
  const oneCall = firstStated !== null && firstStated <= oneCallMost(payload.length);
  const limit = oneCall ? firstStated : capacity;
  const chunks = [];
  let total = 0;
  for (const frame of frames) {
    if (frame.dictId !== 0) return null;  // no dictionary is ever given
    if (frame.window > (oneCall ? WINDOW_MOST : STREAM_WINDOW_MOST)) return null;
    // A frame stating more than its blocks can hold fails at its end anyway;
    // a single-segment frame would have its stated size allocated up front.
    if (frame.stated !== null && frame.stated > mostOutput(frame.bytes.length)) return null;
    const bound = Math.max(1, Math.min(limit - total, mostOutput(frame.bytes.length)));
    const own = [];
    let produced = 0;
    const stream = new Decompress((chunk) => {
      produced += chunk.length;
      if (total + produced > limit) throw new RangeError('more output than the entry holds');
      if (chunk.length) own.push(chunk);
    });
    try {
      stream.push(withBoundedWindow(frame, bound), true);
    } catch {
      return null;
    }
    if (frame.stated !== null && produced !== frame.stated) return null;
    if (frame.checksum && (await frameChecksum(own)) !== frame.storedChecksum) return null;
    chunks.push(...own);
    total += produced;
  }
  return joinChunks(chunks, total);
}

/**
 * Decodes a payload of `compSize` stored bytes, read through `read(offset,
 * length)` a piece at a time, handing each decoded piece to `ondata`: memory
 * holds one piece and the frame's window, whatever the entry's size. Only
 * the form the archive writer makes is streamed (one frame stating exactly
 * `capacity` bytes, no dictionary, a window the library streams): null for
 * any other, which the caller decodes whole instead; false when the frame
 * does not decode to its stated size and checksum.
 */
export async function streamZstd(read, compSize, capacity, ondata, pieceBytes = 1024 * 1024) {
  const first = await read(0, Math.min(compSize, 32));
  const header = frameHeader(first, 0);
  if (!header || header.dictId !== 0 || header.stated !== capacity || header.window > STREAM_WINDOW_MOST) return null;
  const stored = header.checksum && compSize >= 4 ? u32(await read(compSize - 4, 4), 0) : null;
  let checksum = null;
  if (header.checksum) {
    // Its own hasher: another read may be checking a frame meanwhile.
    checksum = await (await import('hash-wasm')).createXXHash64(0, 0);
    checksum.init();
  }
  let produced = 0;
  const stream = new Decompress((chunk) => {
    produced += chunk.length;
    if (produced > capacity) throw new RangeError('more output than the entry holds');
    checksum?.update(chunk);
    ondata(chunk);
  });
  for (let at = 0; at < compSize; at += pieceBytes) {
    const n = Math.min(pieceBytes, compSize - at);
    // A read that fails, or is aborted, is the caller's to report.
    const piece = await read(at, n);
    try {
      stream.push(piece, at + n === compSize);
    } catch {
      return false;
    }
  }
  if (produced !== capacity) return false;
  if (checksum && (parseInt(checksum.digest('hex').slice(8), 16) >>> 0) !== stored) return false;
  return true;
}

// A frame header standing for the first frame's own, once its bytes are cut
// off: no stated size, no checksum, no dictionary and a window of 1 MiB.
// Whatever window the frame asked for, the blocks that give its first bytes
// reach back no further than the output they follow, at most one block of
// 128 KiB, so they decode the same with it.
const PREFIX_HEADER = new Uint8Array([0x28, 0xb5, 0x2f, 0xfd, 0x00, 10 << 3]);

/**
 * The first `n` decoded bytes of a payload of `compSize` stored bytes, read
 * through `read(offset, length)` a piece at a time and decoded only as far
 * as they go: memory holds a piece, a window of 1 MiB and the n bytes,
 * whatever size the frame states. Only a payload that starts with a frame
 * needing no dictionary is read so, null for any other; false for one that
 * does not decode as far as n bytes.
 * @param {(offset: number, length: number) => Promise<Uint8Array>} read
 * @param {number} compSize
 * @param {number} n
 * @returns {Promise<Uint8Array | null | false>}
 */
export async function zstdPrefix(read, compSize, n, pieceBytes = 64 * 1024) {
  const start = await read(0, Math.min(compSize, 18));
  // Not the form the writer makes (a skippable frame first, a dictionary):
  // the caller decodes it whole. No frame at all does not decode.
  if (compSize >= 4 && isSkippable(u32(start, 0))) return null;
  const header = frameHeader(start, 0);
  if (!header) return false;
  if (header.dictId !== 0) return null;
  const out = new Uint8Array(n);
  let got = 0;
  const enough = new Error('enough');
  const stream = new Decompress((chunk) => {
    const take = Math.min(n - got, chunk.length);
    out.set(chunk.subarray(0, take), got);
    got += take;
    if (got === n) throw enough;
  });
  const push = (bytes) => {
    try {
      stream.push(bytes, false);
      return true;
    } catch (e) {
      return e === enough;
    }
  };
  if (!push(PREFIX_HEADER)) return false;
  for (let at = header.length; at < compSize && got < n; at += pieceBytes) {
    // A read that fails, or is aborted, is the caller's to report.
    const piece = await read(at, Math.min(pieceBytes, compSize - at));
    if (!push(piece)) return false;
  }
  return got === n ? out : false;
}
