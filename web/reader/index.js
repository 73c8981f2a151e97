// Reads KDR archives in the browser and in Node, with no build step: from a
// URL (range requests), a Blob or File, or bytes in memory.
import { Archive } from './src/archive.js';
import { MemorySource, BlobSource } from './src/sources.js';
import { HttpSource } from './src/http_source.js';

export { KdrError } from './src/errors.js';
export { KINDS, kindName } from './src/kinds.js';
export { formatName } from './src/texture.js';

/**
 * Opens an archive: `source` is a URL (string or URL object, read with range
 * requests), a Blob or File, or an ArrayBuffer or Uint8Array. Its header and
 * namespace records are validated before the promise resolves.
 */
export async function openArchive(source, options = {}) {
  if (typeof source === 'string' || (typeof URL !== 'undefined' && source instanceof URL))
    return Archive.open(await HttpSource.open(String(source), options));
  if (typeof Blob !== 'undefined' && source instanceof Blob)
    return Archive.open(new BlobSource(source, options.name ?? source.name ?? 'the archive'));
  if (source instanceof ArrayBuffer) return Archive.open(new MemorySource(new Uint8Array(source), options.name ?? 'the archive'));
  if (ArrayBuffer.isView(source))
    return Archive.open(new MemorySource(new Uint8Array(source.buffer, source.byteOffset, source.byteLength), options.name ?? 'the archive'));
  throw new TypeError('openArchive: the source must be a URL, a Blob or File, an ArrayBuffer or a Uint8Array');
}
