export const HEAD_BYTES: number;
export const PAGE_BYTES: number;
export const CACHE_BYTES: number;
export const READ_AHEAD_BYTES: number;
export const DIRECT_READ_BYTES: number;
export const TOGETHER_BYTES: number;
export class HttpSource {
    /**
     * Sends the first request, for the head of the file, and keeps it.
     * Options: `fetch` (the fetch to use), `headBytes`, `name` (how messages
     * call the archive; the URL by default), `signal`.
     */
    static open(url: any, options?: {}): Promise<HttpSource>;
    /** @type {string} */ url: string;
    /** How messages call the archive. @type {string} */ name: string;
    /** @type {typeof fetch} */ fetchImpl: typeof fetch;
    /** @type {Map<number, Uint8Array>} */ pages: Map<number, Uint8Array>;
    /** @type {Map<number, any>} */ pending: Map<number, any>;
    /** @type {number} */ pageBytes: number;
    /** @type {{ begin: number, bytes: Uint8Array } | null} */ kept: {
        begin: number;
        bytes: Uint8Array;
    } | null;
    /** The file's length. @type {number} */ length: number;
    /** The file's first bytes, as the first reply gave them. @type {Uint8Array} */ head: Uint8Array;
    etag: any;
    lastModified: any;
    ifRange: any;
    keep(begin: any, end: any, signal: any): Promise<boolean>;
    close(): Promise<void>;
    readTogether(ranges: any, signal: any): Promise<void>;
    togetherParts: {
        begin: number;
        bytes: any;
    }[];
    read(offset: any, length: any, signal: any): Promise<any>;
    #private;
}
