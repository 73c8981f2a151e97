export function decodeHeader(bytes: any): {
    magic: any;
    version: number;
    entryCount: number;
    indexOffset: bigint;
    metadataSize: number;
};
export function checkHeader(h: any, fileLength: any): {
    indexOffset: number;
    indexEnd: number;
    metadataOffset: number;
};
export function readNamespaceSpans(read: any, metadataSize: any, entryCount: any): Promise<{
    label: string;
    bytes: any;
    startIndex: number;
    entryCount: number;
}[]>;
export function fileIdAt(records: any, at: any): number;
export function typeIdAt(records: any, at: any): number;
export function flagsAt(records: any, at: any): any;
export function sizeAt(records: any, at: any): number;
/**
 * One index record at byte `at` of `records`; `label` is its run's.
 * @param {Uint8Array} records
 * @param {number} at
 * @param {string} label
 * @returns {import('./archive.js').Entry}
 */
export function decodeEntry(records: Uint8Array, at: number, label: string): import("./archive.js").Entry;
export const HEADER_SIZE: 24;
export const ENTRY_SIZE: 60;
export const NAMESPACE_ENTRY_SIZE: 40;
export const VERSION: 2;
export const FLAG_ZSTD: 1;
