// Reads KDR archives in the browser and in Node, with no build step: from a
// URL (range requests), a file path in Node, a Blob or File, or bytes in
// memory.
import { Archive as ArchiveOf } from './src/archive.js';
import { MemorySource, BlobSource } from './src/sources.js';
import { HttpSource } from './src/http_source.js';
import { KdrError } from './src/errors.js';
import { HEADER_SIZE } from './src/format.js';
import { checkSignal } from './src/abort.js';

export { KdrError, ERROR_CODES } from './src/errors.js';
export { KINDS, kindName } from './src/kinds.js';
export { formatName } from './src/texture.js';
export { DEFAULT_MAX_PIXELS } from './src/archive.js';

/** @typedef {import('./src/errors.js').ErrorCode} ErrorCode */
/** @typedef {import('./src/archive.js').Archive} Archive */
/** @typedef {import('./src/archive.js').EntryListing} EntryListing */
/** @typedef {import('./src/archive.js').CallOptions} CallOptions */
/** @typedef {import('./src/archive.js').TextureOptions} TextureOptions */
/** @typedef {import('./src/archive.js').EntryQuery} EntryQuery */
/** @typedef {import('./src/archive.js').ArchiveInfo} ArchiveInfo */
/** @typedef {import('./src/archive.js').NamespaceInfo} NamespaceInfo */
/** @typedef {import('./src/archive.js').Entry} Entry */
/** @typedef {import('./src/archive.js').Picture} Picture */
/** @typedef {import('./src/archive.js').VerifyResult} VerifyResult */

/**
 * What openArchive() takes.
 * @typedef {object} OpenOptions
 * @property {string} [name] how messages call the archive; by default the URL, the path, the
 *   file's name, or "the archive"
 * @property {AbortSignal} [signal]
 * @property {typeof fetch} [fetch] for a URL: the fetch to use (by default the global one)
 * @property {number} [headBytes] for a URL: bytes asked for by the first request (256 KiB by default)
 */

// Node, Deno and Bun have a file system to read paths from; a page has not.
const readsFiles = () => typeof globalThis.process?.versions?.node === 'string';

/**
 * @param {unknown} source
 * @returns {source is URL}
 */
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
      return await ArchiveOf.open(source, signal);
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
 * with range requests; the server must answer them), a file's path or a
 * file: URL in Node (read by position), a Blob or File, or an ArrayBuffer or
 * Uint8Array. Its header and namespace records are validated before the
 * promise resolves. In a page a string is a URL, relative to the page; a
 * path or file: URL is refused there with a TypeError.
 * @param {string | URL | Blob | ArrayBuffer | Uint8Array} source
 * @param {OpenOptions} [options]
 * @returns {Promise<Archive>}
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
    return ArchiveOf.open(new BlobSource(source, options.name ?? /** @type {{ name?: string }} */ (source).name ?? 'the archive'), signal);
  if (source instanceof ArrayBuffer) return ArchiveOf.open(new MemorySource(new Uint8Array(source), options.name ?? 'the archive'), signal);
  if (ArrayBuffer.isView(source))
    return ArchiveOf.open(new MemorySource(new Uint8Array(source.buffer, source.byteOffset, source.byteLength), options.name ?? 'the archive'), signal);
  throw new TypeError('openArchive: the source must be a URL, a file path (in Node), a Blob or File, an ArrayBuffer or a Uint8Array');
}
