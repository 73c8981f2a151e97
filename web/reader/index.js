// Reads KDR archives in the browser and in Node, with no build step: from a
// URL (range requests), a file path in Node, a Blob or File, or bytes in
// memory.
import { Archive } from './src/archive.js';
import { MemorySource, BlobSource } from './src/sources.js';
import { HttpSource } from './src/http_source.js';
import { KdrError } from './src/errors.js';
import { HEADER_SIZE } from './src/format.js';
import { checkSignal } from './src/abort.js';

export { KdrError } from './src/errors.js';
export { KINDS, kindName } from './src/kinds.js';
export { formatName } from './src/texture.js';

// Node, Deno and Bun have a file system to read paths from; a page has not.
const readsFiles = () => typeof globalThis.process?.versions?.node === 'string';

const isUrl = (source) => typeof URL !== 'undefined' && source instanceof URL;

// A string a page cannot fetch: one that is no URL against the page's
// address (there may be none, as in a worker of another kind), a file: URL,
// or a Windows path, whose drive letter would read as a URL scheme.
function notFetchable(text) {
  let url;
  try {
    url = new URL(text, globalThis.location?.href);
  } catch {
    return true;
  }
  return url.protocol === 'file:' || /^[a-z]:$/i.test(url.protocol);
}

const pathInPage = (text) =>
  new TypeError(`openArchive: ${JSON.stringify(text)} is a file's path or file: URL, which a page cannot read; ` +
    'pass an http(s) URL, a File or Blob (from <input type="file"> or a drop), or the bytes as an ArrayBuffer or Uint8Array');

/**
 * A source the caller named (a path, a URL), opened as the kdr command
 * opens it: a file that cannot be an archive is named with what it is, and
 * a failure of the reader's checks is named for the archive.
 */
async function openNamed(source, name, signal) {
  try {
    if (source.length === 0) throw new KdrError('Corruption', `${name} is empty, not a KDR archive`);
    if (source.length < HEADER_SIZE)
      throw new KdrError('Corruption', `${name} is ${source.length} byte${source.length === 1 ? '' : 's'}, too short for a KDR archive`);
    try {
      return await Archive.open(source, signal);
    } catch (e) {
      if (!(e instanceof KdrError)) throw e;
      const { name: _, kind, ...details } = e;
      throw new KdrError(kind, `${name}: ${e.message}`, { ...details, cause: e });
    }
  } catch (e) {
    await source.close();
    throw e;
  }
}

/**
 * Opens an archive: `source` is an http(s) URL (string or URL object, read
 * with range requests), a file's path or a file: URL in Node (read by
 * position), a Blob or File, or an ArrayBuffer or Uint8Array. Its header and
 * namespace records are validated before the promise resolves. Options:
 * `name` (how messages call it), `signal` (an AbortSignal), and for a URL
 * `fetch` and `headBytes`.
 */
export async function openArchive(source, options = {}) {
  options ??= {};
  const signal = checkSignal(options.signal);
  if (typeof source === 'string' || isUrl(source)) {
    const text = String(source);
    if (/^https?:/i.test(text)) return openNamed(await HttpSource.open(text, { ...options, signal }), options.name ?? text, signal);
    if (readsFiles()) {
      if (isUrl(source) && source.protocol !== 'file:')
        throw new TypeError(`openArchive: a ${source.protocol} URL cannot be read; an archive is read from an http(s) or file: URL`);
      const { openFile } = await import('./src/file_source.js');
      const file = await openFile(source, options.name, signal);
      return openNamed(file, file.name, signal);
    }
    // In a page a string is a URL, relative to the page as fetch takes it.
    if (notFetchable(text)) throw pathInPage(text);
    return openNamed(await HttpSource.open(text, { ...options, signal }), options.name ?? text, signal);
  }
  if (typeof Blob !== 'undefined' && source instanceof Blob)
    return Archive.open(new BlobSource(source, options.name ?? source.name ?? 'the archive'), signal);
  if (source instanceof ArrayBuffer) return Archive.open(new MemorySource(new Uint8Array(source), options.name ?? 'the archive'), signal);
  if (ArrayBuffer.isView(source))
    return Archive.open(new MemorySource(new Uint8Array(source.buffer, source.byteOffset, source.byteLength), options.name ?? 'the archive'), signal);
  throw new TypeError('openArchive: the source must be a URL, a file path (in Node), a Blob or File, an ArrayBuffer or a Uint8Array');
}
