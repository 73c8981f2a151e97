// A local file in Node, read by position through one file handle: only the
// bytes asked for are read, and the handle keeps reading the file that was
// opened whatever later happens to its path, until the archive is closed.
// Loaded by index.js only in Node: a page has no file system.
import { constants } from 'node:fs';
import { open } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import { KdrError, ioError, shortRead } from './errors.js';
import { KEPT_REGION_BYTES } from './sources.js';
import { raced } from './abort.js';

const short = shortRead;

// What a path names when it is not a regular file, as the kdr command says it.
function specialKind(stat) {
  if (stat.isFIFO()) return 'a pipe or fifo';
  if (stat.isDirectory()) return 'a directory';
  if (stat.isSocket()) return 'a socket';
  if (stat.isCharacterDevice()) return 'a character device';
  if (stat.isBlockDevice()) return 'a block device';
  return null;
}

// Why a file cannot be opened, in a person's words for the common causes;
// the system's own otherwise. The system's code stays on the error (`code`).
function cannotOpen(name, error) {
  const why = { ENOENT: 'no such file', EACCES: 'permission denied', EPERM: 'permission denied', ENOTDIR: 'a folder on its path is a file' }[error?.code];
  if (error?.code === 'EISDIR') return new KdrError('Io', `${name} is a directory, not a KDR archive file`, { code: error.code, cause: error });
  return new KdrError('Io', `cannot open ${name}: ${why ?? error?.message ?? error}`, { code: error?.code, cause: error });
}

/**
 * Opens a file given by path or by file: URL (a URL object or text);
 * messages call it `name`, by default the path.
 */
export async function openFile(pathOrUrl, name, signal) {
  let path = pathOrUrl;
  if (typeof pathOrUrl !== 'string' || /^file:/i.test(pathOrUrl)) {
    try {
      path = fileURLToPath(pathOrUrl);
    } catch (e) {
      throw new TypeError(`openArchive: ${String(pathOrUrl)} is not a file: URL of a local file (${e.message})`);
    }
  }
  return FileSource.open(path, name ?? path, signal);
}

export class FileSource {
  /** How messages call the archive. @type {string} */ name;
  /** The file's length when it was opened. @type {number} */ length;
  #handle;
  #closed = false;
  #kept = null;

  /** Opens `path`; `name` is how messages call it. */
  static async open(path, name, signal) {
    signal?.throwIfAborted();
    let handle;
    try {
      // Non-blocking, so that a fifo is refused below rather than waited on
      // for a writer; a regular file reads the same either way.
      handle = await open(path, constants.O_RDONLY | (constants.O_NONBLOCK ?? 0));
    } catch (e) {
      throw cannotOpen(name, e);
    }
    try {
      const stat = await handle.stat();
      const kind = specialKind(stat);
      if (kind)
        throw new KdrError('Io', `${name} is ${kind}, not a KDR archive file${stat.isFIFO() ? '; save it to a file first' : ''}`, stat.isDirectory() ? { code: 'EISDIR' } : {});
      signal?.throwIfAborted();
      const s = new FileSource();
      s.#handle = handle;
      s.name = name;
      s.length = stat.size;
      return s;
    } catch (e) {
      await handle.close().catch(() => {});
      throw e;
    }
  }

  async read(offset, length, signal) {
    signal?.throwIfAborted();
    if (this.#closed) throw ioError('the archive is closed');
    if (offset + length > this.length) throw short();
    const k = this.#kept;
    if (k && offset >= k.begin && offset + length <= k.begin + k.bytes.length)
      return k.bytes.subarray(offset - k.begin, offset - k.begin + length);
    const bytes = new Uint8Array(length);
    // A positioned read may return fewer bytes than asked: read on until
    // all are there, or the file ends (it was shortened since it was opened).
    for (let at = 0; at < length;) {
      let bytesRead;
      try {
        ({ bytesRead } = await raced(this.#handle.read(bytes, at, length - at, offset + at), signal));
      } catch (e) {
        if (signal?.aborted) throw signal.reason;
        if (this.#closed) throw ioError('the archive is closed');
        throw ioError(`cannot read ${this.name}: ${e?.message ?? e}`);
      }
      if (bytesRead === 0) throw short();
      at += bytesRead;
    }
    return bytes;
  }

  // The metadata and index, when at most KEPT_REGION_BYTES, are read once
  // and searched in memory, as from a Blob: a lookup then costs no read.
  async keep(begin, end, signal) {
    if (end - begin > KEPT_REGION_BYTES || end <= begin) return false;
    this.#kept = { begin, bytes: await this.read(begin, end - begin, signal) };
    return true;
  }

  async close() {
    if (this.#closed) return;
    this.#closed = true;
    await this.#handle.close();
  }
}
