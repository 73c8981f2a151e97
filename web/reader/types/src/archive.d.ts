export const DEFAULT_MAX_PIXELS: number;
/**
 * What entries() returns: awaited, the entries as an array, as before; as an
 * async iterable, the entries one at a time, read from the index a chunk at
 * a time, so that walking a million entries holds one chunk, not a million
 * objects. Nothing is read until it is awaited or iterated.
 * @implements {PromiseLike<Entry[]>}
 * @implements {AsyncIterable<Entry>}
 */
export class EntryListing implements PromiseLike<Entry[]>, AsyncIterable<Entry> {
    /**
     * Made by Archive.entries().
     * @param {() => AsyncGenerator<Entry>} walk
     */
    constructor(walk: () => AsyncGenerator<Entry>);
    /**
     * @template [T=Entry[]]
     * @template [U=never]
     * @param {((entries: Entry[]) => T | PromiseLike<T>) | null} [resolve]
     * @param {((reason: any) => U | PromiseLike<U>) | null} [reject]
     * @returns {Promise<T | U>}
     */
    then<T = Entry[], U = never>(resolve?: ((entries: Entry[]) => T | PromiseLike<T>) | null, reject?: ((reason: any) => U | PromiseLike<U>) | null): Promise<T | U>;
    /**
     * @template [U=never]
     * @param {((reason: any) => U | PromiseLike<U>) | null} [reject]
     * @returns {Promise<Entry[] | U>}
     */
    catch<U = never>(reject?: ((reason: any) => U | PromiseLike<U>) | null): Promise<Entry[] | U>;
    /**
     * @param {(() => void) | null} [then]
     * @returns {Promise<Entry[]>}
     */
    finally(then?: (() => void) | null): Promise<Entry[]>;
    /** @returns {AsyncIterator<Entry>} */
    [Symbol.asyncIterator](): AsyncIterator<Entry>;
    #private;
}
export class Archive {
    /**
     * Used by openArchive(), which makes the source.
     * @param {any} source a byte source (see sources.js)
     * @param {AbortSignal} [signal]
     * @returns {Promise<Archive>}
     */
    static open(source: any, signal?: AbortSignal): Promise<Archive>;
    /**
     * Lets go of what the archive reads: a file opened by path is closed, and
     * later calls fail. Archives read from a URL, a Blob or bytes hold nothing
     * to close.
     */
    close(): Promise<void>;
    /** How messages call the archive. @returns {string} */
    get name(): string;
    /** @returns {ArchiveInfo} */
    info(): ArchiveInfo;
    /** The namespaces in index order. @returns {NamespaceInfo[]} */
    namespaces(): NamespaceInfo[];
    /**
     * The entries a query lists, in index order (namespace, then file id) or
     * by size: awaited, an array; iterated with for await, one at a time (see
     * EntryListing).
     * @param {EntryQuery} [query]
     * @returns {EntryListing}
     */
    entries(query?: EntryQuery): EntryListing;
    /**
     * How many entries a query without offset and limit lists: the total a
     * page of it is a page of.
     * @param {Pick<EntryQuery, 'namespace' | 'kind' | 'id' | 'signal'>} [query]
     * @returns {Promise<number>}
     */
    count({ namespace, kind, id, signal }?: Pick<EntryQuery, "namespace" | "kind" | "id" | "signal">): Promise<number>;
    /**
     * The entry's place in the index (0 for the first record), as `kdr ls`
     * lists it: a list in index order pages to it without searching.
     * @param {string} label
     * @param {number} fileId
     * @param {CallOptions} [options]
     * @returns {Promise<number>}
     */
    position(label: string, fileId: number, options?: CallOptions): Promise<number>;
    /**
     * The index record of a key.
     * @param {string} label
     * @param {number} fileId
     * @param {CallOptions} [options]
     * @returns {Promise<Entry>}
     */
    entry(label: string, fileId: number, options?: CallOptions): Promise<Entry>;
    /**
     * The decoded bytes of an entry, checked against the integrity manifest when it lists them.
     * @param {string} label
     * @param {number} fileId
     * @param {CallOptions} [options]
     * @returns {Promise<Uint8Array<ArrayBuffer>>}
     */
    get(label: string, fileId: number, options?: CallOptions): Promise<Uint8Array<ArrayBuffer>>;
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
    slice(label: string, fileId: number, start?: number, end?: number, options?: CallOptions): Promise<{
        bytes: Uint8Array<ArrayBuffer>;
        total: number;
    }>;
    /**
     * The entry's bytes hashed and compared with the integrity manifest.
     * @param {string} label
     * @param {number} fileId
     * @param {CallOptions} [options]
     * @returns {Promise<VerifyResult>}
     */
    verify(label: string, fileId: number, options?: CallOptions): Promise<VerifyResult>;
    /**
     * The picture of a texture, or of a surface texture's first texture; one
     * larger than `maxPixels` is refused (TooLarge) from its header.
     * @param {string} label
     * @param {number} fileId
     * @param {TextureOptions} [options]
     * @returns {Promise<Picture>}
     */
    texture(label: string, fileId: number, options?: TextureOptions): Promise<Picture>;
    #private;
}
/**
 * What every call that reads takes. Once `signal` aborts, the call rejects
 * with its reason (an AbortError DOMException unless another was given, as
 * fetch does), and the requests it made end with it.
 */
export type CallOptions = {
    signal?: AbortSignal;
};
/**
 * What texture() takes.
 */
export type TextureOptions = {
    signal?: AbortSignal;
    /**
     * the most pixels a picture may have (8192 x 8192 = 67108864 by
     * default; Infinity for no limit): a larger one is refused (TooLarge) from its header, before its
     * data is decoded
     */
    maxPixels?: number;
};
export type EntryQuery = {
    /**
     * only this namespace's entries; one the archive does not hold is NotFound
     */
    namespace?: string;
    /**
     * only entries of this record kind, or of
     * any of several: each a name ("texture"), a type id, or hexadecimal text ("0x06"); several as an
     * array or as one text separated by commas ("texture,surface-texture"). An empty text or array
     * is every kind
     */
    kind?: string | number | (string | number)[];
    /**
     * only entries whose id, written as 8 upper-case hexadecimal digits, holds
     * these 1 to 8 hexadecimal digits (any case, "0x" allowed before them): "06F0" lists 0x06F00001,
     * "0x0A" both 0x0A000001 and 0x0000000A. Other text is InvalidArgument; an empty one is every id
     */
    id?: string;
    /**
     * index order ('index', the default, as is an empty
     * text), or by decoded size, smallest first ('size') or largest first ('-size'), entries of one
     * size in index order. Another is InvalidArgument
     */
    order?: "index" | "size" | "-size";
    /**
     * entries skipped first (after filtering and ordering)
     */
    offset?: number;
    /**
     * most entries returned
     */
    limit?: number;
    signal?: AbortSignal;
};
export type ArchiveInfo = {
    /**
     * how messages call the archive
     */
    name: string;
    /**
     * the file's length in bytes, as found when it was opened
     */
    length: number;
    version: number;
    entryCount: number;
    indexOffset: number;
    metadataSize: number;
    namespaceCount: number;
};
export type NamespaceInfo = {
    label: string;
    /**
     * position of the namespace's first record in the index
     */
    startIndex: number;
    entryCount: number;
};
/**
 * An index record.
 */
export type Entry = {
    namespace: string;
    fileId: number;
    typeId: number;
    /**
     * the type id's record kind ("texture", "setup", ...), null for a code without a name;
     * "patch-delta" for a patch's delta, which is no record of its type id's kind
     */
    kind: string | null;
    /**
     * file offset of the stored payload (a bigint only past 2^53)
     */
    offset: number | bigint;
    /**
     * decoded length in bytes
     */
    size: number;
    /**
     * stored length in bytes
     */
    compSize: number;
    flags: number;
    compressed: boolean;
    /**
     * the producer's marker, bits 2 to 7 of the flags
     */
    marker: number;
};
export type Picture = {
    width: number;
    height: number;
    /**
     * width x height pixels, 4 bytes each, row by row
     * from the top: ready for ImageData
     */
    rgba: Uint8ClampedArray<ArrayBuffer>;
    /**
     * the texture drawn (for a surface texture: the first it lists), by its own id field
     */
    textureId: number;
    /**
     * its pixel format code
     */
    format: number;
};
export type VerifyResult = {
    /**
     * whether the integrity manifest lists the entry
     */
    listed: boolean;
    /**
     * whether the bytes match what the manifest lists; null when it lists
     * nothing for them (or there is no manifest): nothing was checked
     */
    ok: boolean | null;
    /**
     * XXH3-64 the manifest lists, 16 lower-case hex digits; null when not listed
     */
    expected: string | null;
    /**
     * XXH3-64 of the decoded bytes, 16 lower-case hex digits
     */
    actual: string;
};
