// Byte arrays that arrive in pieces.

// One array holding `chunks` back to back; `total` is their summed length.
// A single chunk is returned as it is, without a copy.
export function joinChunks(chunks, total) {
  if (chunks.length === 1) return chunks[0];
  const out = new Uint8Array(total);
  let at = 0;
  for (const c of chunks) {
    out.set(c, at);
    at += c.length;
  }
  return out;
}
