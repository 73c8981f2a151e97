// zstd payloads decoded with memory bounded by what the payload can really
// yield: the output grows with the bytes produced, and neither the entry's
// claimed size nor the frame header's sizes a buffer on its own.
import { Decompress } from 'fzstd';

const BLOCK_MAX = 128 * 1024;
const FRAME_MAGIC = 0xfd2fb528;

// The most bytes `compSize` stored bytes can decode to: every block of a
// frame takes at least 3 bytes of header and yields at most 128 KiB.
export function mostOutput(compSize) {
  return Math.ceil(compSize / 3) * BLOCK_MAX;
}

function u32(b, at) {
  return (b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (b[at + 3] << 24)) >>> 0;
}

// The first frame's header: its stated content size (null when none) and
// where its window descriptor byte is (-1 for a single-segment frame).
function frameHeader(payload) {
  if (payload.length < 6 || u32(payload, 0) !== FRAME_MAGIC) return null;
  const flags = payload[4];
  const singleSegment = (flags >> 5) & 1;
  const dictBytes = [0, 1, 2, 4][flags & 3];
  const fcsFlag = flags >> 6;
  const sizeBytes = fcsFlag ? 1 << fcsFlag : singleSegment;
  let at = 5 + (singleSegment ? 0 : 1) + dictBytes;
  if (payload.length < at + sizeBytes) return null;
  let stated = null;
  if (sizeBytes > 0) {
    stated = 0;
    for (let i = sizeBytes - 1; i >= 0; --i) stated = stated * 256 + payload[at + i];
    if (sizeBytes === 2) stated += 256;
  }
  return { stated, windowAt: singleSegment ? -1 : 5 };
}

// A copy of the payload whose window descriptor asks for no more than
// `bound` bytes, when it asked for more: no back-reference reaches further
// than the output already produced, so the frame decodes the same.
function withBoundedWindow(payload, windowAt, bound) {
  const d = payload[windowAt];
  const base = 2 ** (10 + (d >> 3));
  const window = base + (base / 8) * (d & 7);
  if (window <= bound) return payload;
  let exponent = 0;
  while (2 ** (10 + exponent) < bound && exponent < 31) ++exponent;
  const copy = payload.slice();
  copy[windowAt] = exponent << 3;
  return copy;
}

/**
 * The decoded bytes of a zstd payload that must yield at most `capacity`
 * bytes, or null when it does not decode (any decoder failure, a frame
 * stating more than `capacity`, or output past `capacity`).
 */
export function decodeZstd(payload, capacity) {
  const header = frameHeader(payload);
  if (!header) return null;
  if (header.stated !== null && header.stated > capacity) return null;
  // A frame stating more than its blocks can hold fails at its end anyway
  // (the decoded length must equal the stated one); a single-segment frame
  // would have its stated size allocated up front.
  if (header.stated !== null && header.stated > mostOutput(payload.length)) return null;
  const bound = Math.max(1, Math.min(capacity, mostOutput(payload.length)));
  const input = header.windowAt >= 0 ? withBoundedWindow(payload, header.windowAt, bound) : payload;
  const chunks = [];
  let total = 0;
  let tooLong = false;
  const stream = new Decompress((chunk) => {
    total += chunk.length;
    if (total > capacity) {
      tooLong = true;
      throw new RangeError('more output than the entry holds');
    }
    if (chunk.length) chunks.push(chunk);
  });
  try {
    stream.push(input, true);
  } catch {
    return null;
  }
  if (tooLong) return null;
  if (header.stated !== null && total !== header.stated) return null;
  if (chunks.length === 1) return chunks[0];
  const out = new Uint8Array(total);
  let at = 0;
  for (const c of chunks) {
    out.set(c, at);
    at += c.length;
  }
  return out;
}
