// Where an archive's bytes come from. A source has `length` (bytes, taken
// once when opened), `name` (how messages call the archive),
// `read(offset, length)`, which resolves to exactly those bytes or fails
// with Io, and `keep(begin, end)`, which fetches the region the reader is
// about to search (the metadata and index) whole, when it is at most
// KEPT_REGION_BYTES, and serves later reads inside it from memory.
import { ioError } from './errors.js';

export const KEPT_REGION_BYTES = 8 * 1024 * 1024;

const short = () => ioError('failed to fill whole buffer');

export class MemorySource {
  constructor(bytes, name) {
    this.bytes = bytes;
    this.length = bytes.length;
    this.name = name;
  }
  async read(offset, length) {
    if (offset + length > this.length) throw short();
    return this.bytes.subarray(offset, offset + length);
  }
  async keep() {
    return true;
  }
}

export class BlobSource {
  constructor(blob, name) {
    this.blob = blob;
    this.length = blob.size;
    this.name = name;
    this.kept = null;
  }
  async read(offset, length) {
    if (offset + length > this.length) throw short();
    const k = this.kept;
    if (k && k.bytes && offset >= k.begin && offset + length <= k.begin + k.bytes.length)
      return k.bytes.subarray(offset - k.begin, offset - k.begin + length);
    let bytes;
    try {
      bytes = new Uint8Array(await this.blob.slice(offset, offset + length).arrayBuffer());
    } catch (e) {
      throw ioError(`cannot read ${this.name}: ${e?.message ?? e}`);
    }
    // A file changed or shortened since it was picked reads short.
    if (bytes.length !== length) throw short();
    return bytes;
  }
  // A region up to the kept size is read once, whole, and searched in memory.
  async keep(begin, end) {
    if (end - begin > KEPT_REGION_BYTES || end <= begin) return false;
    this.kept = { begin, bytes: await this.read(begin, end - begin) };
    return true;
  }
}
