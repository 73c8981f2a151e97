// Texture records as pictures: the record decoded field by field, then its
// base image decoded to RGBA from one of twelve pixel formats, refusing the
// rest with the C++ toolkit's reasons and texts.
import { KdrError, hexId } from './errors.js';

const PALETTED_41 = 41;
const PALETTED_101 = 101;
const DXT1 = 0x31545844, DXT3 = 0x33545844, DXT5 = 0x35545844;

const FORMAT_NAMES = new Map([
  [20, 'R8G8B8'], [21, 'A8R8G8B8'], [22, 'X8R8G8B8'], [23, 'R5G6B5'], [24, 'X1R5G5B5'], [25, 'A1R5G5B5'],
  [26, 'A4R4G4B4'], [28, 'A8'], [50, 'L8'], [PALETTED_41, 'P8'], [PALETTED_101, 'INDEX16'],
  [DXT1, 'DXT1'], [DXT3, 'DXT3'], [DXT5, 'DXT5'],
]);
const BYTES_PER_PIXEL = new Map([[20, 3], [21, 4], [22, 4], [23, 2], [24, 2], [25, 2], [26, 2], [28, 1], [50, 1]]);

export const formatName = (code) => FORMAT_NAMES.get(code >>> 0) ?? null;
const formatText = (code) => formatName(code) ?? `0x${(code >>> 0).toString(16).toUpperCase()}`;
const isBlock = (f) => f === DXT1 || f === DXT3 || f === DXT5;
const decodable = (f) => BYTES_PER_PIXEL.has(f) || isBlock(f);

// A record that does not decode: the C++ DecodeError's description.
export class DecodeFailure extends Error {
  constructor(message, context = [], position = null) {
    super(message);
    this.context = context;
    this.position = position;
  }
  get description() {
    let out = this.message;
    if (this.position !== null) out += ` at position ${this.position}`;
    for (const c of this.context) out += `\n    ${c}`;
    return out;
  }
}

const context = (field, type) => `While parsing field '${field}' in ${type}`;

// Reads little-endian fields in order, failing as the C++ record decoders do.
class Fields {
  constructor(bytes, type) {
    this.bytes = bytes;
    this.view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    this.at = 0;
    this.type = type;
  }
  need(field, n, message = 'failed to fill whole buffer') {
    if (this.bytes.length - this.at < n) throw new DecodeFailure(message, [context(field, this.type)]);
  }
  u32(field) {
    this.need(field, 4);
    const v = this.view.getUint32(this.at, true);
    this.at += 4;
    return v;
  }
  i32(field) {
    this.need(field, 4);
    const v = this.view.getInt32(this.at, true);
    this.at += 4;
    return v;
  }
  u8(field) {
    this.need(field, 1);
    return this.bytes[this.at++];
  }
}

export function unpackTexture(bytes) {
  const f = new Fields(bytes, 'Texture');
  const t = {};
  t.id = f.u32('id');
  t.unknown = f.u32('_unknown');
  t.width = f.u32('width');
  t.height = f.u32('height');
  t.format = f.u32('format_raw');
  t.length = f.i32('length');
  if (t.length < 0) throw new DecodeFailure(`count ${t.length} is out of range of an in-memory size`, [], f.at);
  f.need('source_data', t.length, 'not enough bytes in reader');
  t.data = bytes.subarray(f.at, f.at + t.length);
  f.at += t.length;
  t.defaultPaletteId = t.format === PALETTED_41 || t.format === PALETTED_101 ? f.u32('default_palette_id') : null;
  return t;
}

export function unpackSurfaceTexture(bytes) {
  const f = new Fields(bytes, 'SurfaceTexture');
  const id = f.u32('id');
  f.u32('unknown_int');
  f.u8('unknown_byte');
  const count = f.i32('textures');
  if (count < 0) throw new DecodeFailure(`texture count ${count} is negative`, [context('textures', 'SurfaceTexture')], f.at);
  const textures = [];
  for (let i = 0; i < count; ++i) textures.push(f.u32('textures'));
  return { id, textures };
}

const refusal = (reason, message) => new KdrError('Unsupported', message, { reason });

// Bytes the base image takes, saturating at 2^64 - 1 as the C++ decoder does.
function dataSize(format, width, height) {
  const sat = (v) => (v > 0xffffffffffffffffn ? 0xffffffffffffffffn : v);
  if (isBlock(format)) {
    const blocks = sat(((BigInt(width) + 3n) / 4n) * ((BigInt(height) + 3n) / 4n));
    return sat(blocks * (format === DXT1 ? 8n : 16n));
  }
  return sat(sat(BigInt(width) * BigInt(height)) * BigInt(BYTES_PER_PIXEL.get(format)));
}

// Throws the refusal of a texture that is not a picture; `name` is its id.
export function checkDecodable(t, id) {
  const name = `texture 0x${hexId(id)}`;
  if (t.format === PALETTED_41 || t.format === PALETTED_101)
    throw refusal('paletted', `${name}: format ${t.format} (${formatText(t.format)}) is paletted, and the layout of the palette record it needs is not known to this toolkit`);
  if (!decodable(t.format))
    throw refusal('unsupported format', `${name}: texture format 0x${t.format.toString(16).toUpperCase()} is not supported`);
  if (t.width === 0 || t.height === 0) throw refusal('no pixels', `${name}: a ${t.width}×${t.height} image has no pixels`);
  const need = dataSize(t.format, t.width, t.height);
  if (BigInt(t.data.length) < need) {
    const needText = need === 0xffffffffffffffffn ? `more than ${need}` : `${need}`;
    throw refusal('data too short', `${name}: ${t.data.length} bytes of data, a ${t.width}×${t.height} ${formatText(t.format)} image needs ${needText}`);
  }
}

const widen5 = (v) => ((v << 3) | (v >> 2)) & 0xff;
const widen6 = (v) => ((v << 2) | (v >> 4)) & 0xff;

function from565(c, out, at) {
  out[at] = widen5(c >> 11);
  out[at + 1] = widen6((c >> 5) & 0x3f);
  out[at + 2] = widen5(c & 0x1f);
  out[at + 3] = 255;
}

function pixels(format, d, out, n) {
  const u16 = (i) => d[i] | (d[i + 1] << 8);
  for (let i = 0, o = 0; i < n; ++i, o += 4) {
    switch (format) {
      case 20: { const p = 3 * i; out[o] = d[p + 2]; out[o + 1] = d[p + 1]; out[o + 2] = d[p]; out[o + 3] = 255; break; }
      case 21: { const p = 4 * i; out[o] = d[p + 2]; out[o + 1] = d[p + 1]; out[o + 2] = d[p]; out[o + 3] = d[p + 3]; break; }
      case 22: { const p = 4 * i; out[o] = d[p + 2]; out[o + 1] = d[p + 1]; out[o + 2] = d[p]; out[o + 3] = 255; break; }
      case 23: from565(u16(2 * i), out, o); break;
      case 24:
      case 25: {
        const v = u16(2 * i);
        out[o] = widen5((v >> 10) & 0x1f); out[o + 1] = widen5((v >> 5) & 0x1f); out[o + 2] = widen5(v & 0x1f);
        out[o + 3] = format === 24 || v & 0x8000 ? 255 : 0;
        break;
      }
      case 26: {
        const v = u16(2 * i);
        out[o] = ((v >> 8) & 0xf) * 17; out[o + 1] = ((v >> 4) & 0xf) * 17; out[o + 2] = (v & 0xf) * 17; out[o + 3] = ((v >> 12) & 0xf) * 17;
        break;
      }
      case 28: out[o] = 255; out[o + 1] = 255; out[o + 2] = 255; out[o + 3] = d[i]; break;
      case 50: out[o] = d[i]; out[o + 1] = d[i]; out[o + 2] = d[i]; out[o + 3] = 255; break;
    }
  }
}

// The 16 colours of a colour block as RGBA, row by row.
function colourBlock(d, p, mayBeThreeColour) {
  const c0 = d[p] | (d[p + 1] << 8), c1 = d[p + 2] | (d[p + 3] << 8);
  const pal = new Uint8Array(16);
  from565(c0, pal, 0);
  from565(c1, pal, 4);
  const mix = (w0, w1, div, at) => {
    for (let k = 0; k < 3; ++k) pal[at + k] = Math.floor((w0 * pal[k] + w1 * pal[4 + k]) / div);
    pal[at + 3] = 255;
  };
  if (c0 > c1 || !mayBeThreeColour) {
    mix(2, 1, 3, 8);
    mix(1, 2, 3, 12);
  } else {
    mix(1, 1, 2, 8);
    pal.fill(0, 12, 16);
  }
  const out = new Uint8Array(64);
  for (let row = 0; row < 4; ++row) {
    const bits = d[p + 4 + row];
    for (let col = 0; col < 4; ++col) out.set(pal.subarray(4 * ((bits >> (2 * col)) & 3), 4 * ((bits >> (2 * col)) & 3) + 4), 4 * (row * 4 + col));
  }
  return out;
}

function interpolatedAlpha(d, p) {
  const a0 = d[p], a1 = d[p + 1];
  const values = [a0, a1, 0, 0, 0, 0, 0, 0];
  if (a0 > a1) {
    for (let i = 2; i < 8; ++i) values[i] = Math.floor(((8 - i) * a0 + (i - 1) * a1) / 7);
  } else {
    for (let i = 2; i < 6; ++i) values[i] = Math.floor(((6 - i) * a0 + (i - 1) * a1) / 5);
    values[6] = 0;
    values[7] = 255;
  }
  let bits = 0n;
  for (let i = 0; i < 6; ++i) bits |= BigInt(d[p + 2 + i]) << BigInt(8 * i);
  const out = new Uint8Array(16);
  for (let i = 0; i < 16; ++i) out[i] = values[Number((bits >> BigInt(3 * i)) & 7n)];
  return out;
}

function block(format, d, p) {
  if (format === DXT1) return colourBlock(d, p, true);
  const colours = colourBlock(d, p + 8, false);
  if (format === DXT3) {
    for (let i = 0; i < 16; ++i) colours[4 * i + 3] = ((d[p + (i >> 1)] >> (4 * (i % 2))) & 0xf) * 17;
  } else {
    const alpha = interpolatedAlpha(d, p);
    for (let i = 0; i < 16; ++i) colours[4 * i + 3] = alpha[i];
  }
  return colours;
}

/**
 * The base image of a decoded texture record (mipmaps after it are ignored),
 * or throws its refusal, naming the texture by `id`.
 */
export function decodeTexture(t, id = t.id) {
  checkDecodable(t, id);
  const w = t.width, h = t.height;
  const rgba = new Uint8ClampedArray(w * h * 4);
  if (!isBlock(t.format)) {
    pixels(t.format, t.data, rgba, w * h);
    return { width: w, height: h, rgba };
  }
  const blockBytes = t.format === DXT1 ? 8 : 16;
  const across = Math.ceil(w / 4);
  for (let by = 0; by < Math.ceil(h / 4); ++by)
    for (let bx = 0; bx < across; ++bx) {
      const colours = block(t.format, t.data, (by * across + bx) * blockBytes);
      for (let row = 0; row < 4 && by * 4 + row < h; ++row)
        for (let col = 0; col < 4 && bx * 4 + col < w; ++col)
          rgba.set(colours.subarray(4 * (row * 4 + col), 4 * (row * 4 + col) + 4), 4 * ((by * 4 + row) * w + bx * 4 + col));
    }
  return { width: w, height: h, rgba };
}
