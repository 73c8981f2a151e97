// An opened KDR archive: its header and namespace records validated once,
// lookups by a binary search of the index, payloads read, decoded and
// checked against the integrity manifest as the C++ toolkit reads them.
// What it holds is private: an archive shows its calls and nothing else.
import { KdrError, hexId, notFound, corruption, binRead, decompressionFailed } from './errors.js';
import { checkSignal, SharedWork } from './abort.js';
import { HEADER_SIZE, ENTRY_SIZE, decodeHeader, checkHeader, readNamespaceSpans, decodeEntry, fileIdAt, typeIdAt, sizeAt, flagsAt } from './format.js';
import { isDeltaRecord, PATCH_DELTA_KIND, PATCH_FILE_ID, PATCH_TYPE_ID } from './patch.js';
import { namespaceBytes, compareNamespaces } from './namespace.js';
import { kindName, kindCode, kindOfKey, KINDS } from './kinds.js';
import { decodeZstd, streamZstd, zstdPrefix } from './zstd.js';
import { unpackTexture, unpackSurfaceTexture, decodeTexture, DecodeFailure } from './texture.js';
import {
  parseManifest, mostManifestBytes, MANIFEST_FILE_ID, MANIFEST_TYPE_ID, CORE_NAMESPACE,
  INDEXED_FILE_ID, INDEXED_TYPE_ID, INDEXED_FOOTER_SIZE, INDEXED_PAGE_RECORD_SIZE, parseIndexedFooter,
  parseIndexedPageRecord, vouchedFields,
} from './manifest.js';

// Index records a page of the index-order manifest covers, as written.
const PAGE_RECORDS = 256;
// Entries up to this size are read whole for a slice; larger ones stream
// through in pieces of SLICE_PIECE_BYTES.
const SLICE_WHOLE_MOST = 16 * 1024 * 1024;
const SLICE_PIECE_BYTES = 1024 * 1024;
// Records read at once when listing.
const LIST_CHUNK_RECORDS = 4096;
// Filtered listings whose positions are kept.
const FILTERED_LISTINGS_KEPT = 8;
// The largest record decoded into a picture.
const MAX_MODEL_RECORD_BYTES = 256 * 1024 * 1024;

// The hash package is loaded on the first check: an archive without an
// integrity manifest never needs it.
let hasherPromise = null;
async function xxh3(...pieces) {
  hasherPromise ??= import('hash-wasm').then((m) => m.createXXHash3(0, 0));
  const h = await hasherPromise;
  h.init();
  for (const bytes of pieces) h.update(bytes);
  return h.digest('hex');
}

// A file id as given: an integer from 0 to 0xFFFFFFFF, else InvalidArgument
// (a wrapped or rounded id would name another entry).
function checkedId(fileId) {
  if (!Number.isInteger(fileId) || fileId < 0 || fileId > 0xffffffff) {
    const shown = Number.isInteger(fileId) && fileId >= 0 ? `0x${fileId.toString(16).toUpperCase()}` : String(fileId);
    throw new KdrError('InvalidArgument', `file id ${shown} is not a 32-bit number (0 to 0xFFFFFFFF)`);
  }
  return fileId;
}

// A record too large to be decoded, refused before it is read.
const tooLarge = (label, fileId, size) =>
  new KdrError('Other', `Other error: ${label}:0x${hexId(fileId)} is ${size} bytes, more than the ${MAX_MODEL_RECORD_BYTES >> 20} MiB a record decoded into a model may hold`);

const key = (label, fileId) => `${label}:0x${hexId(fileId)}`;

// The pixels a picture may have unless texture() is told otherwise: what
// kdr serve draws at most, 8192 x 8192.
export const DEFAULT_MAX_PIXELS = 8192 * 8192;
// A texture record's header: id, an unknown word, width, height, format and
// the data's length.
const TEXTURE_HEADER_SIZE = 24;
// Records of at most this many bytes (stored and decoded) are read whole
// before their header is looked at; larger ones have their header read
// alone first.
const HEAD_READ_WHOLE_MOST = 1024 * 1024;

// The maxPixels option, checked: a number of pixels, or Infinity for none.
function pixelBudget(value) {
  if (value === undefined || value === null) return DEFAULT_MAX_PIXELS;
  if (typeof value !== 'number' || !(value >= 0) || (!Number.isInteger(value) && value !== Infinity))
    throw new KdrError('InvalidArgument', `the maxPixels option is a number of pixels (or Infinity), not ${String(value)}`);
  return value;
}

// The size a texture record's header states, whatever follows it; null for
// a record too short for its header, which decoding refuses in its own words.
function textureHeader(head) {
  if (head.length < TEXTURE_HEADER_SIZE) return null;
  const v = new DataView(head.buffer, head.byteOffset, head.byteLength);
  return { width: v.getUint32(8, true), height: v.getUint32(12, true) };
}

// Refuses a picture larger than the budget, naming the key asked for.
function checkPictureSize(size, asked, maxPixels) {
  if (size && size.width * size.height > maxPixels)
    throw new KdrError('TooLarge', `the picture of ${asked} would be ${size.width} x ${size.height} pixels, more than the ${maxPixels} allowed`);
}

/**
 * What every call that reads takes. Once `signal` aborts, the call rejects
 * with its reason (an AbortError DOMException unless another was given, as
 * fetch does), and the requests it made end with it.
 * @typedef {object} CallOptions
 * @property {AbortSignal} [signal]
 */

/**
 * What texture() takes.
 * @typedef {object} TextureOptions
 * @property {AbortSignal} [signal]
 * @property {number} [maxPixels] the most pixels a picture may have (8192 x 8192 = 67108864 by
 *   default; Infinity for no limit): a larger one is refused (TooLarge) from its header, before its
 *   data is decoded
 */

/**
 * @typedef {object} EntryQuery
 * @property {string} [namespace] only this namespace's entries; one the archive does not hold is NotFound
 * @property {string | number | (string | number)[]} [kind] only entries of this record kind, or of
 *   any of several: each a name ("texture"), a type id, or hexadecimal text ("0x06"); several as an
 *   array or as one text separated by commas ("texture,surface-texture"). An empty text or array
 *   is every kind
 * @property {string} [id] only entries whose id, written as 8 upper-case hexadecimal digits, holds
 *   these 1 to 8 hexadecimal digits (any case, "0x" allowed before them): "06F0" lists 0x06F00001,
 *   "0x0A" both 0x0A000001 and 0x0000000A. Other text is InvalidArgument; an empty one is every id
 * @property {'index' | 'size' | '-size'} [order] index order ('index', the default, as is an empty
 *   text), or by decoded size, smallest first ('size') or largest first ('-size'), entries of one
 *   size in index order. Another is InvalidArgument
 * @property {number} [offset] entries skipped first (after filtering and ordering)
 * @property {number} [limit] most entries returned
 * @property {AbortSignal} [signal]
 */

// The type ids a kind option names, or null for every kind.
function kindCodes(kind) {
  if (kind === undefined || kind === null || kind === '') return null;
  const each = Array.isArray(kind) ? kind : typeof kind === 'string' ? kind.split(',') : [kind];
  return each.length === 0 ? null : [...new Set(each.map(kindCode))];
}

// The digits an id filter looks for, in upper case, or null for every id.
function idDigits(id) {
  if (id === undefined || id === null || id === '') return null;
  const digits = typeof id === 'string' ? /^(?:0[xX])?([0-9a-fA-F]{1,8})$/.exec(id) : null;
  if (!digits) throw new KdrError('InvalidArgument', `id filter must be 1 to 8 hexadecimal digits, not '${String(id)}'`);
  return digits[1].toUpperCase();
}

// An order option as the sign sizes are compared with; 0 for index order.
const ORDERS = Object.freeze({ index: 0, size: 1, '-size': -1 });
function orderSign(order) {
  if (order === undefined || order === null || order === '') return 0;
  if (typeof order !== 'string' || !Object.hasOwn(ORDERS, order))
    throw new KdrError('InvalidArgument', `order must be index, size or -size, not '${String(order)}'`);
  return ORDERS[order];
}

// A listing's options, checked in the order kdr serve checks its query's:
// kind, id, order; the namespace after them.
/** @param {Pick<EntryQuery, 'kind' | 'id' | 'order'>} options */
function listingOptions({ kind, id, order }) {
  return { kinds: kindCodes(kind), digits: idDigits(id), sign: orderSign(order) };
}

// The first `most` entries of an order by size, offered in index order: a
// heap whose top is the last of those kept, so that a page far into a long
// listing holds that page and those before it, never the whole namespace.
class SizeSelection {
  #sign;
  #most;
  #heap = [];

  constructor(sign, most) {
    this.#sign = sign;
    this.#most = most;
  }

  // Whether `a` comes after `b`: by size, then by place in the index.
  #after(a, b) {
    return this.#sign * (a.size - b.size) > 0 || (a.size === b.size && a.position > b.position);
  }

  // An entry of `size` at `position`, later in the index than every one
  // offered before; `entry()` decodes it, only when it is kept.
  offer(size, position, entry) {
    const heap = this.#heap;
    if (heap.length < this.#most) {
      heap.push({ size, position, entry: entry() });
      for (let i = heap.length - 1; i > 0;) {
        const up = (i - 1) >> 1;
        if (!this.#after(heap[i], heap[up])) break;
        [heap[i], heap[up]] = [heap[up], heap[i]];
        i = up;
      }
      return;
    }
    // Of one size, the one met first stays: it is first in the index.
    if (this.#sign * (size - heap[0].size) >= 0) return;
    heap[0] = { size, position, entry: entry() };
    for (let i = 0; ;) {
      const left = 2 * i + 1, right = left + 1;
      let last = i;
      if (left < heap.length && this.#after(heap[left], heap[last])) last = left;
      if (right < heap.length && this.#after(heap[right], heap[last])) last = right;
      if (last === i) break;
      [heap[i], heap[last]] = [heap[last], heap[i]];
      i = last;
    }
  }

  /** The entries kept, in order. */
  entries() {
    return this.#heap.sort((a, b) => (this.#after(a, b) ? 1 : -1)).map((k) => k.entry);
  }
}

/**
 * @typedef {object} ArchiveInfo
 * @property {string} name how messages call the archive
 * @property {number} length the file's length in bytes, as found when it was opened
 * @property {number} version
 * @property {number} entryCount
 * @property {number} indexOffset
 * @property {number} metadataSize
 * @property {number} namespaceCount
 */

/**
 * @typedef {object} NamespaceInfo
 * @property {string} label
 * @property {number} startIndex position of the namespace's first record in the index
 * @property {number} entryCount
 */

/**
 * An index record.
 * @typedef {object} Entry
 * @property {string} namespace
 * @property {number} fileId
 * @property {number} typeId
 * @property {string | null} kind the type id's record kind ("texture", "setup", ...), null for a code without a name;
 *   "patch-delta" for a patch's delta, which is no record of its type id's kind
 * @property {number | bigint} offset file offset of the stored payload (a bigint only past 2^53)
 * @property {number} size decoded length in bytes
 * @property {number} compSize stored length in bytes
 * @property {number} flags
 * @property {boolean} compressed
 * @property {number} marker the producer's marker, bits 2 to 7 of the flags
 */

/**
 * @typedef {object} Picture
 * @property {number} width
 * @property {number} height
 * @property {Uint8ClampedArray<ArrayBuffer>} rgba width x height pixels, 4 bytes each, row by row
 *   from the top: ready for ImageData
 * @property {number} textureId the texture drawn (for a surface texture: the first it lists), by its own id field
 * @property {number} format its pixel format code
 */

/**
 * @typedef {object} VerifyResult
 * @property {boolean} listed whether the integrity manifest lists the entry
 * @property {boolean | null} ok whether the bytes match what the manifest lists; null when it lists
 *   nothing for them (or there is no manifest): nothing was checked
 * @property {string | null} expected XXH3-64 the manifest lists, 16 lower-case hex digits; null when not listed
 * @property {string} actual XXH3-64 of the decoded bytes, 16 lower-case hex digits
 */

// The signal of a call's options bag, checked.
const signalOf = (options) => checkSignal(options?.signal);

/**
 * What entries() returns: awaited, the entries as an array, as before; as an
 * async iterable, the entries one at a time, read from the index a chunk at
 * a time, so that walking a million entries holds one chunk, not a million
 * objects. Nothing is read until it is awaited or iterated.
 * @implements {PromiseLike<Entry[]>}
 * @implements {AsyncIterable<Entry>}
 */
export class EntryListing {
  /** @type {() => AsyncGenerator<Entry>} */
  #walk;
  /** @type {Promise<Entry[]> | null} */
  #all = null;

  /**
   * Made by Archive.entries().
   * @param {() => AsyncGenerator<Entry>} walk
   */
  constructor(walk) {
    this.#walk = walk;
  }

  /** @returns {AsyncIterator<Entry>} */
  [Symbol.asyncIterator]() {
    return this.#walk();
  }

  #array() {
    this.#all ??= (async () => {
      const out = [];
      for await (const e of this.#walk()) out.push(e);
      return out;
    })();
    return this.#all;
  }

  /**
   * @template [T=Entry[]]
   * @template [U=never]
   * @param {((entries: Entry[]) => T | PromiseLike<T>) | null} [resolve]
   * @param {((reason: any) => U | PromiseLike<U>) | null} [reject]
   * @returns {Promise<T | U>}
   */
  then(resolve, reject) {
    return this.#array().then(resolve, reject);
  }

  /**
   * @template [U=never]
   * @param {((reason: any) => U | PromiseLike<U>) | null} [reject]
   * @returns {Promise<Entry[] | U>}
   */
  catch(reject) {
    return this.#array().catch(reject);
  }

  /**
   * @param {(() => void) | null} [then]
   * @returns {Promise<Entry[]>}
   */
  finally(then) {
    return this.#array().finally(then);
  }
}

export class Archive {
  #source;
  #header;
  #indexOffset;
  #metadataOffset;
  #spans;
  // The manifests as first read: undefined until then, null when there is
  // none, an Error when it is broken.
  #manifestValue = undefined;
  #indexedValue = undefined;
  // Whether the archive is a patch: undefined until first asked.
  #patchValue = undefined;
  // The index-order manifest's page directory, found once (SharedWork).
  #directory = null;
  // Filtered listings' positions, by namespace, kinds and id filter (SharedWork each).
  #filteredPositions = new Map();

  /**
   * Used by openArchive(), which makes the source.
   * @param {any} source a byte source (see sources.js)
   * @param {AbortSignal} [signal]
   * @returns {Promise<Archive>}
   */
  static async open(source, signal) {
    const a = new Archive();
    a.#source = source;
    const head = await source.read(0, HEADER_SIZE, signal);
    a.#header = decodeHeader(head);
    const at = checkHeader(a.#header, source.length);
    a.#indexOffset = at.indexOffset;
    a.#metadataOffset = at.metadataOffset;
    // The metadata and index in one read when they are small enough, else
    // the metadata alone: a larger index is probed record by record. The
    // writer adds an integrity manifest last, so its payload ends where the
    // metadata begins: the same read takes the room it can need, since
    // every whole read is checked against it.
    // Otherwise the index-order manifest's directory and footer, which lie
    // just before the metadata, and the index's first page, where the
    // manifest's own record is (its namespace sorts first): a lookup then
    // reads the one page the directory names.
    const manifestRoom = Math.min(at.metadataOffset - HEADER_SIZE, mostManifestBytes(a.#header.entryCount));
    const directoryRoom = Math.min(at.metadataOffset - HEADER_SIZE, INDEXED_PAGE_RECORD_SIZE * Math.ceil(a.#header.entryCount / PAGE_RECORDS) + INDEXED_FOOTER_SIZE);
    const firstPage = Math.min(at.indexEnd - at.indexOffset, ENTRY_SIZE * PAGE_RECORDS);
    if (!(await source.keep(at.metadataOffset - manifestRoom, at.indexEnd, signal)) &&
        !(await source.keep(at.metadataOffset - directoryRoom, at.indexEnd, signal)) &&
        !(await source.keep(at.metadataOffset - directoryRoom, at.indexOffset + firstPage, signal)))
      await source.keep(at.metadataOffset, at.indexOffset, signal);
    a.#spans = await readNamespaceSpans((o, n) => source.read(at.metadataOffset + o, n, signal), a.#header.metadataSize, a.#header.entryCount);
    return a;
  }

  /**
   * Lets go of what the archive reads: a file opened by path is closed, and
   * later calls fail. Archives read from a URL, a Blob or bytes hold nothing
   * to close.
   */
  async close() {
    await this.#source.close();
  }

  /** How messages call the archive. @returns {string} */
  get name() {
    return this.#source.name;
  }

  /** @returns {ArchiveInfo} */
  info() {
    const h = this.#header;
    return {
      name: this.#source.name,
      length: this.#source.length,
      version: h.version,
      entryCount: h.entryCount,
      indexOffset: this.#indexOffset,
      metadataSize: h.metadataSize,
      namespaceCount: this.#spans.length,
    };
  }

  /** The namespaces in index order. @returns {NamespaceInfo[]} */
  namespaces() {
    return this.#spans.map((s) => ({ label: s.label, startIndex: s.startIndex, entryCount: s.entryCount }));
  }

  async #records(first, count, signal) {
    return this.#source.read(this.#indexOffset + ENTRY_SIZE * first, ENTRY_SIZE * count, signal);
  }

  // The runs a listing walks: one namespace's, or every one. A namespace the
  // archive does not hold is a mistake, not an empty list.
  #runs(namespace) {
    if (namespace === undefined || namespace === null) return this.#spans;
    namespaceBytes(namespace);
    const runs = this.#spans.filter((s) => s.label === namespace);
    if (runs.length === 0) throw this.#namespaceMissing(namespace);
    return runs;
  }

  // What a listing takes of the index: the runs it walks, and `keeps`, the
  // test of a record (at a byte offset of a chunk of the namespace `label`),
  // null when every record of the runs is listed. A patch's deltas are of
  // no kind a filter names.
  async #filter(namespace, { kinds, digits }, signal) {
    const runs = this.#runs(namespace);
    if (kinds === null && digits === null) return { runs, key: null, keeps: null };
    const patch = kinds !== null && (await this.#isPatch(signal));
    const keeps = (records, at, label) =>
      (kinds === null || (kinds.includes(typeIdAt(records, at)) && !(patch && isDeltaRecord(flagsAt(records, at), label, fileIdAt(records, at))))) &&
      (digits === null || hexId(fileIdAt(records, at)).includes(digits));
    const key = [namespace ?? '', kinds === null ? '' : [...kinds].sort((a, b) => a - b).join(','), digits ?? ''].join('\u0000');
    return { runs, key, keeps };
  }

  // Every record of the runs in index order, a chunk at a time.
  async *#chunks(runs, signal) {
    for (const run of runs)
      for (let i = 0; i < run.entryCount; i += LIST_CHUNK_RECORDS) {
        const n = Math.min(LIST_CHUNK_RECORDS, run.entryCount - i);
        yield { label: run.label, first: run.startIndex + i, count: n, records: await this.#records(run.startIndex + i, n, signal) };
      }
  }

  // The index positions of a filter's entries, found by one walk through
  // the index and kept for the next pages of the same listing: 4 bytes an
  // entry at most, for a few listings. Listings asked for at the same time
  // share the walk.
  async #positionsOf({ runs, key, keeps }, signal) {
    let found = this.#filteredPositions.get(key);
    if (!found || found.abandoned) {
      found = new SharedWork(async (own) => {
        const positions = [];
        for await (const { label, first, count, records } of this.#chunks(runs, own))
          for (let k = 0; k < count; ++k) if (keeps(records, ENTRY_SIZE * k, label)) positions.push(first + k);
        return Uint32Array.from(positions);
      });
      const work = found;
      this.#filteredPositions.set(key, work);
      // A failed or abandoned walk may succeed later: it is not kept.
      work.promise.catch(() => this.#filteredPositions.get(key) === work && this.#filteredPositions.delete(key));
      if (this.#filteredPositions.size > FILTERED_LISTINGS_KEPT) this.#filteredPositions.delete(this.#filteredPositions.keys().next().value);
    }
    return found.join(signal);
  }

  #labelAt(position) {
    let lo = 0, hi = this.#spans.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (this.#spans[mid].startIndex <= position) lo = mid;
      else hi = mid - 1;
    }
    return this.#spans[lo].label;
  }

  /**
   * The entries a query lists, in index order (namespace, then file id) or
   * by size: awaited, an array; iterated with for await, one at a time (see
   * EntryListing).
   * @param {EntryQuery} [query]
   * @returns {EntryListing}
   */
  entries(query = {}) {
    return new EntryListing(() => this.#list(query ?? {}));
  }

  /**
   * @param {EntryQuery} query
   * @returns {AsyncGenerator<Entry>}
   */
  async *#list({ namespace, kind, id, order, offset = 0, limit = Infinity, signal } = {}) {
    signal = checkSignal(signal);
    const options = listingOptions({ kind, id, order });
    const filter = await this.#filter(namespace, options, signal);
    const sign = options.sign;
    let skip = Math.max(0, offset), left = limit;
    if (sign !== 0) {
      // Every entry is looked at, but only those up to the end of the page are kept.
      if (!(limit > 0)) return;
      const selection = new SizeSelection(sign, skip + limit);
      for await (const { label, first, count, records } of this.#chunks(filter.runs, signal))
        for (let k = 0; k < count; ++k) {
          const at = ENTRY_SIZE * k;
          if (!filter.keeps || filter.keeps(records, at, label)) selection.offer(sizeAt(records, at), first + k, () => decodeEntry(records, at, label));
        }
      for (const e of selection.entries().slice(skip)) yield this.#shown(e, signal);
      return;
    }
    if (filter.keeps) {
      const positions = await this.#positionsOf(filter, signal);
      for (const position of positions.subarray(skip, skip + Math.min(limit, positions.length))) {
        yield this.#shown(decodeEntry(await this.#records(position, 1, signal), 0, this.#labelAt(position)), signal);
      }
      return;
    }
    for (const run of filter.runs) {
      if (left <= 0) break;
      // Whole runs are skipped without reading them.
      if (skip >= run.entryCount) {
        skip -= run.entryCount;
        continue;
      }
      for (let i = skip; i < run.entryCount && left > 0;) {
        const n = Math.min(LIST_CHUNK_RECORDS, run.entryCount - i, left);
        const records = await this.#records(run.startIndex + i, n, signal);
        for (let k = 0; k < n; ++k) {
          yield this.#shown(decodeEntry(records, ENTRY_SIZE * k, run.label), signal);
        }
        i += n;
        left -= n;
      }
      skip = 0;
    }
  }

  /**
   * How many entries a query without offset and limit lists: the total a
   * page of it is a page of.
   * @param {Pick<EntryQuery, 'namespace' | 'kind' | 'id' | 'signal'>} [query]
   * @returns {Promise<number>}
   */
  async count({ namespace, kind, id, signal } = {}) {
    signal = checkSignal(signal);
    const filter = await this.#filter(namespace, listingOptions({ kind, id }), signal);
    if (!filter.keeps) return filter.runs.reduce((n, s) => n + s.entryCount, 0);
    return (await this.#positionsOf(filter, signal)).length;
  }

  // The index record of a key; failures as the library words them.
  async #find(label, fileId, signal, where = null) {
    const ns = namespaceBytes(label);
    let lo = 0, hi = this.#spans.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (compareNamespaces(this.#spans[mid].bytes, ns) < 0) lo = mid + 1;
      else hi = mid;
    }
    const run = this.#spans[lo];
    if (!run || compareNamespaces(run.bytes, ns) !== 0 || run.entryCount === 0) throw notFound(fileId);
    // In a run of many pages the manifest's directory names the one page to
    // read; the index still decides, so a key not found there is searched
    // for below as if there were no directory.
    if (run.entryCount > PAGE_RECORDS) {
      const d = await this.#pageDirectory(signal);
      const found = d && (await this.#findInDirectoryPage(d, run, fileId, signal, where));
      if (found) return found;
    } else if (this.#header.entryCount > PAGE_RECORDS && label !== CORE_NAMESPACE) {
      // A short run among many pages (a small namespace in a large archive):
      // its pages and their hashes, which the check of any entry in it reads,
      // come in the one request that reads the run. Not for the core
      // namespace, whose lookups find the manifest itself.
      const d = await this.#pageDirectory(signal);
      if (d) {
        const R = d.pageRecords;
        const first = Math.floor(run.startIndex / R) * R;
        const end = Math.min(this.#header.entryCount, (Math.floor((run.startIndex + run.entryCount - 1) / R) + 1) * R);
        await this.#source.readTogether?.([[this.#indexOffset + ENTRY_SIZE * first, ENTRY_SIZE * (end - first)],
          [d.manifestOffset + 8 * first, 8 * (end - first)]], signal);
      }
    }
    let first = run.startIndex, last = run.startIndex + run.entryCount - 1;
    while (first <= last) {
      const mid = first + Math.floor((last - first) / 2);
      const record = await this.#records(mid, 1, signal);
      const id = fileIdAt(record, 0);
      if (id === fileId) {
        if (where) where.position = mid;
        return decodeEntry(record, 0, run.label);
      }
      if (id < fileId) first = mid + 1;
      else last = mid - 1;
    }
    throw notFound(fileId);
  }

  // The index-order manifest's directory where the writer puts it (the
  // manifest is the last payload), checked against its footer; null when it
  // is not there or not sound, and lookups then search the index alone.
  // Found once for all the lookups that need it.
  #pageDirectory(signal) {
    if (!this.#directory || this.#directory.abandoned) this.#directory = new SharedWork((own) => this.#readPageDirectory(own));
    return this.#directory.join(signal);
  }

  async #readPageDirectory(signal) {
    try {
      const n = this.#header.entryCount;
      const footerAt = this.#metadataOffset - INDEXED_FOOTER_SIZE;
      if (n <= PAGE_RECORDS || footerAt < HEADER_SIZE) return null;
      const footer = await this.#source.read(footerAt, INDEXED_FOOTER_SIZE, signal);
      const v = new DataView(footer.buffer, footer.byteOffset, footer.byteLength);
      if (v.getUint32(16, true) !== PAGE_RECORDS) return null;
      const pageCount = Math.ceil(n / PAGE_RECORDS);
      const size = 8 * n + INDEXED_PAGE_RECORD_SIZE * pageCount + INDEXED_FOOTER_SIZE;
      if (size > this.#metadataOffset - HEADER_SIZE) return null;
      const f = parseIndexedFooter(footer, size, n);
      const manifestOffset = this.#metadataOffset - size;
      const records = (await this.#source.read(manifestOffset + f.directoryOffset, INDEXED_PAGE_RECORD_SIZE * pageCount, signal)).slice();
      const sealed = v.getBigUint64(24, true).toString(16).padStart(16, '0');
      if ((await xxh3(records, footer.subarray(0, 24))) !== sealed) return null;
      return { pageRecords: PAGE_RECORDS, manifestOffset, records, view: new DataView(records.buffer) };
    } catch (e) {
      // An abandoned search has found nothing yet: the next lookup searches again.
      if (signal.aborted) throw e;
      return null;
    }
  }

  // Searches the one page of `run` the directory names, first asking the
  // source for it and its hashes together; null when the key is not there.
  async #findInDirectoryPage(d, run, fileId, signal, where) {
    const R = d.pageRecords;
    const begin = run.startIndex, last = run.startIndex + run.entryCount - 1;
    const firstPage = Math.floor(begin / R);
    let lo = begin % R === 0 ? firstPage : firstPage + 1, hi = Math.floor(last / R) + 1, page = firstPage;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (d.view.getUint32(INDEXED_PAGE_RECORD_SIZE * mid, true) <= fileId) {
        page = mid;
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    const first = page * R, count = Math.min(R, this.#header.entryCount - first);
    await this.#source.readTogether?.([[this.#indexOffset + ENTRY_SIZE * first, ENTRY_SIZE * count], [d.manifestOffset + 8 * first, 8 * count]], signal);
    const records = await this.#records(first, count, signal);
    let from = Math.max(first, begin) - first, to = Math.min(first + count, last + 1) - first;
    while (from < to) {
      const mid = (from + to) >> 1;
      const id = fileIdAt(records, ENTRY_SIZE * mid);
      if (id === fileId) {
        if (where) where.position = first + mid;
        return decodeEntry(records, ENTRY_SIZE * mid, run.label);
      }
      if (id < fileId) from = mid + 1;
      else to = mid;
    }
    return null;
  }

  // A library failure about a key, as the toolkit's commands word it: an id
  // missing from a namespace the archive does not hold at all is the
  // namespace's mistake, said with what the archive does hold.
  #failure(error, label, fileId) {
    if (!(error instanceof KdrError)) throw error;
    if (error.kind === 'NotFound') {
      if (!this.#held(label)) return this.#namespaceMissing(label);
      return new KdrError('NotFound', `${key(label, fileId)} not found in ${this.name}`, { fileId });
    }
    if (error.kind === 'InvalidNamespace') return error;
    return new KdrError(error.kind, `${this.name}: ${key(label, fileId)}: ${error.message}`, { cause: error, variant: error.variant });
  }

  #held(label) {
    return this.#spans.some((s) => s.label === label);
  }

  // A namespace the archive does not hold, as every front end words it.
  #namespaceMissing(label) {
    const held = this.#spans.length ? this.#spans.map((s) => s.label).join(', ') : 'no namespace';
    return new KdrError('NotFound', `namespace '${label}' is not in ${this.name}; it holds ${held}`, { namespace: label });
  }

  /**
   * The entry's place in the index (0 for the first record), as `kdr ls`
   * lists it: a list in index order pages to it without searching.
   * @param {string} label
   * @param {number} fileId
   * @param {CallOptions} [options]
   * @returns {Promise<number>}
   */
  async position(label, fileId, options) {
    fileId = checkedId(fileId);
    const signal = signalOf(options);
    try {
      const where = {};
      await this.#find(label, fileId, signal, where);
      return where.position;
    } catch (e) {
      throw this.#failure(e, label, fileId);
    }
  }

  /**
   * The index record of a key.
   * @param {string} label
   * @param {number} fileId
   * @param {CallOptions} [options]
   * @returns {Promise<Entry>}
   */
  async entry(label, fileId, options) {
    fileId = checkedId(fileId);
    const signal = signalOf(options);
    try {
      return await this.#shown(await this.#find(label, fileId, signal), signal);
    } catch (e) {
      throw this.#failure(e, label, fileId);
    }
  }

  // An entry as kdr ls shows it: a patch's delta is of kind 'patch-delta'.
  // The entry itself unless it may be a delta, so that listing costs no
  // promise an entry; else a promise of it.
  #shown(e, signal) {
    if (!isDeltaRecord(e.flags, e.namespace, e.fileId)) return e;
    return this.#isPatch(signal).then((patch) => {
      if (patch) e.kind = PATCH_DELTA_KIND;
      return e;
    });
  }

  // Whether the archive is a patch: it holds the patch entry under the
  // patch's type id. Found once; a patch entry that is not there, or that
  // the index cannot give, says no.
  async #isPatch(signal) {
    if (this.#patchValue === undefined) {
      try {
        this.#patchValue = (await this.#find(CORE_NAMESPACE, PATCH_FILE_ID, signal)).typeId === PATCH_TYPE_ID;
      } catch (err) {
        // An Io failure or an abort may go otherwise later: not kept.
        if (!(err instanceof KdrError) || err.kind === 'Io') throw err;
        this.#patchValue = false;
      }
    }
    return this.#patchValue;
  }

  // The decoded bytes of an index record, unchecked; library failures.
  async #read(e, signal) {
    this.#checkRange(e);
    const payload = e.compSize === 0 ? new Uint8Array(0) : await this.#source.read(Number(e.offset), e.compSize, signal);
    // A copy: the source's bytes may be a cached page or the caller's own buffer.
    if (!e.compressed) return payload.slice();
    const decoded = await decodeZstd(payload, e.size);
    signal?.throwIfAborted();
    if (!decoded) throw decompressionFailed(e.fileId);
    if (decoded.length !== e.size)
      throw corruption(`Decompressed size mismatch for 0x${hexId(e.fileId)}: expected ${e.size}, got ${decoded.length}`);
    return decoded;
  }

  // Throws the library's failure for a payload not inside the file.
  #checkRange(e) {
    const end = BigInt(e.offset) + BigInt(e.compSize);
    if (end > 0xffffffffffffffffn)
      throw corruption(`Entry offset overflow for 0x${hexId(e.fileId)}: offset ${e.offset} + comp_size ${e.compSize}`);
    if (end > BigInt(this.#source.length))
      throw corruption(`Entry range out of bounds for 0x${hexId(e.fileId)}: offset ${e.offset} + comp_size ${e.compSize} > file_len ${this.#source.length}`);
  }

  // The manifest's records by key, null when there is none; a broken one
  // throws the library's Corruption text.
  async #manifest(signal) {
    if (this.#manifestValue !== undefined) {
      if (this.#manifestValue instanceof Error) throw this.#manifestValue;
      return this.#manifestValue;
    }
    let value;
    try {
      const e = await this.#find(CORE_NAMESPACE, MANIFEST_FILE_ID, signal);
      if (e.typeId !== MANIFEST_TYPE_ID) {
        value = corruption(`the integrity manifest is stored under type id 0x${hexId(e.typeId)}, not 0x${hexId(MANIFEST_TYPE_ID)}`);
      } else if (e.size > MAX_MODEL_RECORD_BYTES) {
        value = corruption(`the integrity manifest cannot be read: ${tooLarge(CORE_NAMESPACE, MANIFEST_FILE_ID, e.size).message}`);
      } else {
        let bytes;
        try {
          bytes = await this.#read(e, signal);
        } catch (err) {
          // An Io failure or an abort may go otherwise later: not kept.
          if (!(err instanceof KdrError) || err.kind === 'Io') throw err;
          value = corruption(`the integrity manifest cannot be read: ${err.message}`);
        }
        if (bytes) {
          try {
            value = parseManifest(bytes);
          } catch (err) {
            value = corruption(`the integrity manifest cannot be read: ${err.message}`);
          }
        }
      }
    } catch (err) {
      if (!(err instanceof KdrError) || err.kind !== 'NotFound') throw err;
      value = null;
    }
    this.#manifestValue = value;
    if (value instanceof Error) throw value;
    return value;
  }

  // The index-order manifest's entry and footer, null when there is none; a
  // broken one throws the library's Corruption text.
  async #indexed(signal) {
    if (this.#indexedValue !== undefined) {
      if (this.#indexedValue instanceof Error) throw this.#indexedValue;
      return this.#indexedValue;
    }
    let value;
    try {
      const e = await this.#find(CORE_NAMESPACE, INDEXED_FILE_ID, signal);
      const broken = (why) => corruption(`the integrity manifest cannot be read: ${why}`);
      if (e.typeId !== INDEXED_TYPE_ID) {
        value = corruption(`the integrity manifest is stored under type id 0x${hexId(e.typeId)}, not 0x${hexId(INDEXED_TYPE_ID)}`);
      } else if (e.compressed || e.compSize !== e.size) {
        value = broken('it is stored compressed');
      } else if (BigInt(e.offset) + BigInt(e.size) > BigInt(this.#source.length)) {
        value = broken(`Entry range out of bounds for 0x${hexId(e.fileId)}: offset ${e.offset} + comp_size ${e.compSize} > file_len ${this.#source.length}`);
      } else if (e.size < INDEXED_FOOTER_SIZE) {
        value = broken(`it is ${e.size} bytes, shorter than its footer`);
      } else {
        const footer = await this.#source.read(Number(e.offset) + e.size - INDEXED_FOOTER_SIZE, INDEXED_FOOTER_SIZE, signal);
        try {
          value = { entry: e, footer: parseIndexedFooter(footer, e.size, this.#header.entryCount), vouched: new Set() };
        } catch (err) {
          value = broken(err.message);
        }
      }
    } catch (err) {
      if (!(err instanceof KdrError) || err.kind !== 'NotFound') throw err;
      value = null;
    }
    this.#indexedValue = value;
    if (value instanceof Error) throw value;
    return value;
  }

  // What the index-order manifest lists for the entry at `position`: its
  // page of hashes and the page's directory record, checked against each
  // other and, once per page, against the page's index records.
  async #listedByPosition(m, position, signal) {
    const { pageRecords, directoryOffset } = m.footer;
    const page = Math.floor(position / pageRecords);
    const first = page * pageRecords;
    const count = Math.min(pageRecords, this.#header.entryCount - first);
    const where = `page ${page} (index records ${first} to ${first + count - 1})`;
    const d = await this.#pageDirectory(signal);
    const fromDirectory = d && d.manifestOffset === Number(m.entry.offset) && d.pageRecords === pageRecords;
    const [hashes, rawListed] = await Promise.all([
      this.#source.read(Number(m.entry.offset) + 8 * first, 8 * count, signal),
      fromDirectory
        ? d.records.subarray(INDEXED_PAGE_RECORD_SIZE * page, INDEXED_PAGE_RECORD_SIZE * (page + 1))
        : this.#source.read(Number(m.entry.offset) + directoryOffset + INDEXED_PAGE_RECORD_SIZE * page, INDEXED_PAGE_RECORD_SIZE, signal),
    ]);
    const listed = parseIndexedPageRecord(rawListed);
    if ((await xxh3(hashes)) !== listed.hashesHash)
      throw corruption(`the integrity manifest is damaged at ${where}: its hashes do not hash as its directory says`);
    if (!m.vouched.has(page)) {
      const records = await this.#records(first, count, signal);
      if (fileIdAt(records, 0) !== listed.firstFileId || (await xxh3(vouchedFields(records, count))) !== listed.keysHash)
        throw corruption(`the integrity manifest does not match the index at ${where}: the records it vouches for differ`);
      m.vouched.add(page);
    }
    const v = new DataView(hashes.buffer, hashes.byteOffset, hashes.byteLength);
    return { hash: v.getBigUint64(8 * (position - first), true) };
  }

  // What the manifest lists for an entry (null when it does not), or the
  // failure that the entry cannot be checked.
  async #listed(e, signal) {
    if (e.namespace === CORE_NAMESPACE && (e.fileId === MANIFEST_FILE_ID || e.fileId === INDEXED_FILE_ID)) return null;
    let manifest;
    try {
      const m = await this.#indexed(signal);
      if (m) {
        const where = {};
        await this.#find(e.namespace, e.fileId, signal, where);
        return await this.#listedByPosition(m, where.position, signal);
      }
      manifest = await this.#manifest(signal);
    } catch (err) {
      if (err.kind === 'Corruption')
        throw new KdrError('Corruption', `${this.name}: ${key(e.namespace, e.fileId)} cannot be checked: ${err.description}`);
      throw this.#failure(err, CORE_NAMESPACE, MANIFEST_FILE_ID);
    }
    return manifest?.find(namespaceBytes(e.namespace), e.fileId) ?? null;
  }

  // The decoded bytes of an entry, checked against the manifest when it lists them.
  async #readChecked(e, signal) {
    return this.#checked(e, await this.#readUnchecked(e, signal), signal);
  }

  // The decoded bytes of an entry, not yet checked; failures about its key.
  async #readUnchecked(e, signal) {
    try {
      return await this.#read(e, signal);
    } catch (err) {
      throw this.#failure(err, e.namespace, e.fileId);
    }
  }

  // The decoded bytes of an entry, once they pass the manifest when it lists them.
  async #checked(e, bytes, signal) {
    const listed = await this.#listed(e, signal);
    if (listed) {
      const actual = await xxh3(bytes);
      const expected = listed.hash.toString(16).padStart(16, '0');
      if (actual !== expected)
        throw new KdrError('Corruption', `${this.name}: ${key(e.namespace, e.fileId)}: its bytes do not match the integrity manifest: they hash to ${actual}, the manifest lists ${expected}`);
    }
    return bytes;
  }

  /**
   * The decoded bytes of an entry, checked against the integrity manifest when it lists them.
   * @param {string} label
   * @param {number} fileId
   * @param {CallOptions} [options]
   * @returns {Promise<Uint8Array<ArrayBuffer>>}
   */
  async get(label, fileId, options) {
    const signal = signalOf(options);
    return this.#readChecked(await this.entry(label, fileId, { signal }), signal);
  }

  /**
   * Bytes [start, end) of an entry's decoded bytes, and its size, once the
   * whole entry has passed the manifest's check: a large entry streams
   * through in pieces, so that memory holds the slice and a piece, not the
   * entry. The same failures as get().
   * @param {string} label
   * @param {number} fileId
   * @param {number} [start]
   * @param {number} [end]
   * @param {CallOptions} [options]
   * @returns {Promise<{ bytes: Uint8Array<ArrayBuffer>, total: number }>}
   */
  async slice(label, fileId, start = 0, end = Infinity, options) {
    const signal = signalOf(options);
    const e = await this.entry(label, fileId, { signal });
    const from = Math.min(Math.max(0, Math.floor(start)), e.size);
    const to = Math.max(from, Math.min(e.size, end === Infinity ? e.size : Math.floor(end)));
    if (e.size <= SLICE_WHOLE_MOST) return { bytes: (await this.#readChecked(e, signal)).slice(from, to), total: e.size };
    const listed = await this.#listed(e, signal);
    let hasher = null;
    if (listed) {
      hasher = await (await import('hash-wasm')).createXXHash3(0, 0);
      hasher.init();
    }
    const out = new Uint8Array(to - from);
    let at = 0;
    const take = (chunk) => {
      hasher?.update(chunk);
      const lo = Math.max(at, from), hi = Math.min(at + chunk.length, to);
      if (lo < hi) out.set(chunk.subarray(lo - at, hi - at), lo - from);
      at += chunk.length;
    };
    try {
      const end64 = BigInt(e.offset) + BigInt(e.compSize);
      if (end64 > BigInt(this.#source.length) || (!e.compressed && e.compSize !== e.size)) return { bytes: (await this.#readChecked(e, signal)).slice(from, to), total: e.size };
      const read = (o, n) => this.#source.read(Number(e.offset) + o, n, signal);
      if (!e.compressed) {
        for (let o = 0; o < e.compSize; o += SLICE_PIECE_BYTES) take(await read(o, Math.min(SLICE_PIECE_BYTES, e.compSize - o)));
      } else {
        const streamed = await streamZstd(read, e.compSize, e.size, take, SLICE_PIECE_BYTES);
        // Any other form is read as get() reads it, with its words for each failure.
        if (streamed === null) return { bytes: (await this.#readChecked(e, signal)).slice(from, to), total: e.size };
        if (!streamed) throw decompressionFailed(e.fileId);
      }
    } catch (err) {
      throw this.#failure(err, e.namespace, e.fileId);
    }
    if (hasher) {
      const actual = hasher.digest('hex');
      const expected = listed.hash.toString(16).padStart(16, '0');
      if (actual !== expected)
        throw new KdrError('Corruption', `${this.name}: ${key(e.namespace, e.fileId)}: its bytes do not match the integrity manifest: they hash to ${actual}, the manifest lists ${expected}`);
    }
    return { bytes: out, total: e.size };
  }

  /**
   * The entry's bytes hashed and compared with the integrity manifest.
   * @param {string} label
   * @param {number} fileId
   * @param {CallOptions} [options]
   * @returns {Promise<VerifyResult>}
   */
  async verify(label, fileId, options) {
    const signal = signalOf(options);
    const e = await this.entry(label, fileId, { signal });
    const listed = await this.#listed(e, signal);
    let bytes;
    try {
      bytes = await this.#read(e, signal);
    } catch (err) {
      throw this.#failure(err, e.namespace, e.fileId);
    }
    const actual = await xxh3(bytes);
    const expected = listed ? listed.hash.toString(16).padStart(16, '0') : null;
    // Nothing was checked when the manifest does not list the entry (or there is none): ok says so with null.
    return { listed: listed !== null, ok: expected === null ? null : expected === actual, expected, actual };
  }

  // A record about to be decoded: bounded in size, read and checked.
  async #record(label, fileId, signal) {
    const e = await this.entry(label, fileId, { signal });
    if (e.size > MAX_MODEL_RECORD_BYTES) throw this.#failure(tooLarge(label, fileId, e.size), label, fileId);
    return this.#readChecked(e, signal);
  }

  // The first `n` decoded bytes of an entry (fewer when it holds fewer),
  // read without the rest: raw, the bytes themselves; compressed, the
  // frame's first blocks decoded. The failures of reading the whole, met on
  // the way: a payload outside the file, or one that does not decode as far.
  // Null for a payload in another form than the writer's, for the whole read.
  async #head(e, n, signal) {
    const read = (o, count) => this.#source.read(Number(e.offset) + o, count, signal);
    try {
      this.#checkRange(e);
      if (!e.compressed) return (await read(0, Math.min(n, e.compSize))).slice();
      const head = await zstdPrefix(read, e.compSize, Math.min(n, e.size));
      if (head === false) throw decompressionFailed(e.fileId);
      return head;
    } catch (err) {
      throw this.#failure(err, e.namespace, e.fileId);
    }
  }

  #decodeFailure(error, label, fileId) {
    if (!(error instanceof DecodeFailure)) throw error;
    return this.#failure(binRead(error.description), label, fileId);
  }

  // The picture of texture (label, fileId), asked for as `asked`: its size is
  // held to the budget from the record's header before anything else is
  // decoded, and before its pixels are allocated. A small record is read
  // whole for that (the read the picture needs anyway); a larger one has its
  // header read alone first.
  async #drawTexture(asked, label, fileId, maxPixels, signal) {
    const e = await this.entry(label, fileId, { signal });
    const small = e.size <= HEAD_READ_WHOLE_MOST && e.compSize <= HEAD_READ_WHOLE_MOST;
    const bytes = small ? await this.#readUnchecked(e, signal) : null;
    const head = bytes ?? (await this.#head(e, TEXTURE_HEADER_SIZE, signal));
    if (head) checkPictureSize(textureHeader(head), asked, maxPixels);
    let record;
    if (bytes) {
      record = await this.#checked(e, bytes, signal);
    } else {
      if (e.size > MAX_MODEL_RECORD_BYTES) throw this.#failure(tooLarge(label, fileId, e.size), label, fileId);
      record = await this.#readChecked(e, signal);
    }
    let t;
    try {
      t = unpackTexture(record);
    } catch (err) {
      throw this.#decodeFailure(err, label, fileId);
    }
    checkPictureSize(t, asked, maxPixels);
    const image = decodeTexture(t, fileId);
    return { ...image, textureId: t.id, format: t.format };
  }

  /**
   * The picture of a texture, or of a surface texture's first texture; one
   * larger than `maxPixels` is refused (TooLarge) from its header.
   * @param {string} label
   * @param {number} fileId
   * @param {TextureOptions} [options]
   * @returns {Promise<Picture>}
   */
  async texture(label, fileId, options) {
    fileId = checkedId(fileId);
    const signal = signalOf(options);
    const maxPixels = pixelBudget(options?.maxPixels);
    await this.entry(label, fileId, { signal });
    const asked = key(label, fileId);
    const kind = kindOfKey(label, fileId);
    if (kind === KINDS.texture) return this.#drawTexture(asked, label, fileId, maxPixels, signal);
    if (kind !== KINDS['surface-texture'])
      throw new KdrError('Unsupported', `${key(label, fileId)} is of kind ${kindName(kind) ?? 'unknown'}, not a texture or surface texture: it has no picture`);
    const record = await this.#record(label, fileId, signal);
    let surface;
    try {
      surface = unpackSurfaceTexture(record);
    } catch (e) {
      throw this.#decodeFailure(e, label, fileId);
    }
    if (surface.textures.length === 0)
      throw new KdrError('Unsupported', `surface texture ${key(label, fileId)} lists no texture`);
    return this.#drawTexture(asked, label, surface.textures[0], maxPixels, signal);
  }
}
