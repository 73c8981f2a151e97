// Where an archive's bytes come from. A source has `length` (bytes, taken
// once when opened), `name` (how messages call the archive),
// `read(offset, length, signal)`, which resolves to exactly those bytes or
// fails with Io, `keep(begin, end, signal)`, which fetches the region the
// reader is about to search (the metadata and index) whole, when it is at
// most KEPT_REGION_BYTES, and serves later reads inside it from memory, and
// `close()`. An aborted signal rejects a read with its reason.
import { ioError, shortRead } from './errors.js';
import { raced } from './abort.js';

export const KEPT_REGION_BYTES = 8 * 1024 * 1024;

const short = shortRead;

export class MemorySource {
  constructor(bytes, name) {
    this.bytes = bytes;
    this.length = bytes.length;
    this.name = name;
  }
  async read(offset, length, signal) {
    signal?.throwIfAborted();
    if (offset + length > this.length) throw short();
    return this.bytes.subarray(offset, offset + length);
  }
  async keep() {
    return true;
  }
  async close() {}
}

export class BlobSource {
  constructor(blob, name) {
    this.blob = blob;
    this.length = blob.size;
    this.name = name;
    this.kept = null;
  }
  async read(offset, length, signal) {
    signal?.throwIfAborted();
    if (offset + length > this.length) throw short();
    const k = this.kept;
    if (k && k.bytes && offset >= k.begin && offset + length <= k.begin + k.bytes.length)
      return k.bytes.subarray(offset - k.begin, offset - k.begin + length);
    let bytes;
    try {
      bytes = new Uint8Array(await raced(this.blob.slice(offset, offset + length).arrayBuffer(), signal));
    } catch (e) {
      if (signal?.aborted) throw signal.reason;
      throw ioError(`cannot read ${this.name}: ${e?.message ?? e}`);
    }
    // A file changed or shortened since it was picked reads short.
    if (bytes.length !== length) throw short();
    return bytes;
  }
  // A region up to the kept size is read once, whole, and searched in memory.
  async keep(begin, end, signal) {
    if (end - begin > KEPT_REGION_BYTES || end <= begin) return false;
    this.kept = { begin, bytes: await this.read(begin, end - begin, signal) };
    return true;
  }
  async close() {}
}
