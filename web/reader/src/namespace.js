// Namespace labels: 1 to 32 bytes of UTF-8, stored zero-padded to 32 bytes.
// Validated with the same rules and texts as the C++ library.
import { invalidNamespace } from './errors.js';

export const NAMESPACE_SIZE = 32;
const encoder = new TextEncoder();
const decoder = new TextDecoder();

// Why `bytes` are not valid UTF-8 (the C++ library's wording), or ''.
export function utf8Error(bytes) {
  for (let i = 0; i < bytes.length;) {
    const c = bytes[i];
    if (c < 0x80) { i += 1; continue; }
    let width = 0, lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) width = 2;
    else if (c >= 0xe0 && c <= 0xef) { width = 3; if (c === 0xe0) lo = 0xa0; if (c === 0xed) hi = 0x9f; }
    else if (c >= 0xf0 && c <= 0xf4) { width = 4; if (c === 0xf0) lo = 0x90; if (c === 0xf4) hi = 0x8f; }
    else return `invalid utf-8 sequence of 1 bytes from index ${i}`;
    let good = 1;
    for (let k = 1; k < width; ++k) {
      if (i + k >= bytes.length) return `incomplete utf-8 byte sequence from index ${i}`;
      const b = bytes[i + k];
      const ok = k === 1 ? b >= lo && b <= hi : b >= 0x80 && b <= 0xbf;
      if (!ok) return `invalid utf-8 sequence of ${good} bytes from index ${i}`;
      ++good;
    }
    i += width;
  }
  return '';
}

// The label of 32 stored bytes, or throws InvalidNamespace.
export function labelFromBytes(bytes) {
  let zero = bytes.indexOf(0);
  if (zero >= 0) {
    for (let k = zero; k < bytes.length; ++k)
      if (bytes[k] !== 0) throw invalidNamespace('namespace bytes must be zero-padded without embedded trailing data');
    if (zero === 0) throw invalidNamespace('namespace label cannot be empty');
  } else {
    zero = bytes.length;
  }
  const text = bytes.subarray(0, zero);
  const why = utf8Error(text);
  if (why) throw invalidNamespace(`namespace bytes are not valid UTF-8: ${why}`);
  return decoder.decode(text);
}

// The 32 stored bytes of a label, or throws InvalidNamespace.
export function namespaceBytes(label) {
  if (typeof label !== 'string' || label.length === 0) throw invalidNamespace('namespace label cannot be empty');
  const text = encoder.encode(label);
  if (text.length > NAMESPACE_SIZE) throw invalidNamespace(`namespace label '${label}' exceeds ${NAMESPACE_SIZE} bytes`);
  if (text.includes(0)) throw invalidNamespace(`namespace label '${label}' contains a NUL byte`);
  const out = new Uint8Array(NAMESPACE_SIZE);
  out.set(text);
  return out;
}

// Unsigned byte order of two 32-byte namespaces: < 0, 0 or > 0.
export function compareNamespaces(a, b) {
  for (let i = 0; i < NAMESPACE_SIZE; ++i) if (a[i] !== b[i]) return a[i] - b[i];
  return 0;
}
