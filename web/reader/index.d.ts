// Types of kelvadorin-reader: KDR archives read in the browser and in Node.

/** Every failure: `kind` names what failed, `message` is the toolkit's text for it. */
export class KdrError extends Error {
  readonly name: 'KdrError';
  /**
   * 'Io', 'BinRead', 'NotFound', 'InvalidMagic', 'UnsupportedVersion',
   * 'InvalidNamespace', 'Corruption', 'DecompressionFailed', 'Other', or
   * 'Unsupported' (a record with no picture, a texture the decoder refuses).
   */
  readonly kind: string;
  /** For a texture refusal: 'no pixels', 'data too short', 'paletted' or 'unsupported format'. */
  readonly reason?: string;
  /** For a file that cannot be opened by path: the system's code ('ENOENT', 'EACCES', 'EISDIR', ...). */
  readonly code?: string;
}

/**
 * What every call that reads takes. Once `signal` aborts, the call rejects
 * with its reason (an AbortError DOMException unless another was given, as
 * fetch does), and the requests it made end with it.
 */
export interface CallOptions {
  signal?: AbortSignal;
}

export interface OpenOptions extends CallOptions {
  /** How messages call the archive; by default the URL, the path, the file's name, or "the archive". */
  name?: string;
  /** For a URL: the fetch to use (by default the global one). */
  fetch?: typeof fetch;
  /** For a URL: bytes asked for by the first request (256 KiB by default). */
  headBytes?: number;
}

export interface ArchiveInfo {
  /** How messages call the archive. */
  name: string;
  /** The file's length in bytes, as found when it was opened. */
  length: number;
  version: number;
  entryCount: number;
  indexOffset: number;
  metadataSize: number;
  namespaceCount: number;
}

export interface NamespaceInfo {
  label: string;
  /** Position of the namespace's first record in the index. */
  startIndex: number;
  entryCount: number;
}

export interface Entry {
  namespace: string;
  fileId: number;
  typeId: number;
  /** The type id's record kind ("texture", "setup", ...), null for a code without a name. */
  kind: string | null;
  /** File offset of the stored payload (a bigint only past 2^53). */
  offset: number | bigint;
  /** Decoded length in bytes. */
  size: number;
  /** Stored length in bytes. */
  compSize: number;
  flags: number;
  compressed: boolean;
  /** The producer's marker, bits 2 to 7 of the flags. */
  marker: number;
}

export interface EntryQuery extends CallOptions {
  /** Only this namespace's entries. */
  namespace?: string;
  /** Only entries of this record kind: a name ("texture"), a type id, or hexadecimal text ("0x06"). */
  kind?: string | number;
  /** Entries skipped first (after filtering). */
  offset?: number;
  /** Most entries returned. */
  limit?: number;
}

export interface Picture {
  width: number;
  height: number;
  /** width × height pixels, 4 bytes each, row by row from the top: ready for ImageData. */
  rgba: Uint8ClampedArray<ArrayBuffer>;
  /** The texture drawn (for a surface texture: the first it lists), by its own id field. */
  textureId: number;
  /** Its pixel format code. */
  format: number;
}

export interface VerifyResult {
  /** Whether the integrity manifest lists the entry. */
  listed: boolean;
  /** True when the bytes match the manifest, or it does not list them. */
  ok: boolean;
  /** XXH3-64 the manifest lists, 16 lower-case hex digits; null when not listed. */
  expected: string | null;
  /** XXH3-64 of the decoded bytes, 16 lower-case hex digits. */
  actual: string;
}

/**
 * The entries of a query. Awaited, an array of them all; iterated with
 * `for await`, one at a time as the index is read, so that a walk through a
 * million entries holds a chunk of them, not a million. Nothing is read
 * until it is awaited or iterated.
 */
export interface EntryListing extends PromiseLike<Entry[]>, AsyncIterable<Entry> {
  catch<T = never>(onrejected?: ((reason: any) => T | PromiseLike<T>) | null): Promise<Entry[] | T>;
  finally(onfinally?: (() => void) | null): Promise<Entry[]>;
}

export interface Archive {
  readonly name: string;
  info(): ArchiveInfo;
  /** The namespaces in index order. */
  namespaces(): NamespaceInfo[];
  /** Entries in index order (namespace, then file id). */
  entries(query?: EntryQuery): EntryListing;
  /** How many entries a query without offset and limit lists. */
  count(query?: Pick<EntryQuery, 'namespace' | 'kind' | 'signal'>): Promise<number>;
  /** The index record of a key. */
  entry(namespace: string, fileId: number, options?: CallOptions): Promise<Entry>;
  /** The entry's place in the index, 0 for the first record, as `kdr ls` lists it. */
  position(namespace: string, fileId: number, options?: CallOptions): Promise<number>;
  /** The decoded bytes of an entry, checked against the integrity manifest when it lists them. */
  get(namespace: string, fileId: number, options?: CallOptions): Promise<Uint8Array<ArrayBuffer>>;
  /**
   * Bytes [start, end) of an entry's decoded bytes and its size, once the
   * whole entry has passed the integrity manifest's check; a large entry
   * streams through in pieces, so memory holds the slice, not the entry.
   */
  slice(namespace: string, fileId: number, start?: number, end?: number, options?: CallOptions): Promise<{ bytes: Uint8Array<ArrayBuffer>; total: number }>;
  /** The picture of a texture, or of a surface texture's first texture. */
  texture(namespace: string, fileId: number, options?: CallOptions): Promise<Picture>;
  /** The entry's bytes hashed and compared with the integrity manifest. */
  verify(namespace: string, fileId: number, options?: CallOptions): Promise<VerifyResult>;
  /**
   * Closes the file of an archive opened by path; later calls fail. Archives
   * read from a URL, a Blob or bytes hold nothing to close.
   */
  close(): Promise<void>;
}

/**
 * Opens an archive from an http(s) URL (range requests; the server must
 * answer them), in Node from a file's path or a file: URL (read by
 * position), from a Blob or File, or from bytes in memory. Resolves once the
 * header and namespace records are read and validated. In a page a string
 * is a URL, relative to the page; a path or file: URL is refused there with
 * a TypeError.
 */
export function openArchive(
  source: string | URL | Blob | ArrayBuffer | Uint8Array,
  options?: OpenOptions,
): Promise<Archive>;

/** Record kinds by name, with their type ids. */
export const KINDS: Readonly<Record<string, number>>;
/** The record kind of a type id, or null. */
export function kindName(typeId: number): string | null;
/** The name of a pixel format code ("DXT1", "P8"), or null. */
export function formatName(format: number): string | null;
