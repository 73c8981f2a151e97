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
export function openArchive(source: string | URL | Blob | ArrayBuffer | Uint8Array, options?: OpenOptions): Promise<Archive>;
export { formatName } from "./src/texture.js";
export { DEFAULT_MAX_PIXELS } from "./src/archive.js";
export type ErrorCode = import("./src/errors.js").ErrorCode;
export type Archive = import("./src/archive.js").Archive;
export type EntryListing = import("./src/archive.js").EntryListing;
export type CallOptions = import("./src/archive.js").CallOptions;
export type TextureOptions = import("./src/archive.js").TextureOptions;
export type EntryQuery = import("./src/archive.js").EntryQuery;
export type ArchiveInfo = import("./src/archive.js").ArchiveInfo;
export type NamespaceInfo = import("./src/archive.js").NamespaceInfo;
export type Entry = import("./src/archive.js").Entry;
export type Picture = import("./src/archive.js").Picture;
export type VerifyResult = import("./src/archive.js").VerifyResult;
/**
 * What openArchive() takes.
 */
export type OpenOptions = {
    /**
     * how messages call the archive; by default the URL, the path, the
     * file's name, or "the archive"
     */
    name?: string;
    signal?: AbortSignal;
    /**
     * for a URL: the fetch to use (by default the global one)
     */
    fetch?: typeof fetch;
    /**
     * for a URL: bytes asked for by the first request (256 KiB by default)
     */
    headBytes?: number;
};
export { KdrError, ERROR_CODES } from "./src/errors.js";
export { KINDS, kindName } from "./src/kinds.js";
