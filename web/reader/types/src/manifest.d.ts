export function mostManifestBytes(entryCount: any): number;
export function parseManifest(bytes: any): {
    count: number;
    find(nsBytes: any, fileId: any): {
        typeId: number;
        size: number;
        hash: bigint;
    };
};
export function parseIndexedFooter(bytes: any, entrySize: any, entryCount: any): {
    count: number;
    pageRecords: number;
    pageCount: number;
    directoryOffset: number;
};
export function parseIndexedPageRecord(bytes: any): {
    firstFileId: number;
    keysHash: string;
    hashesHash: string;
};
export function vouchedFields(records: any, count: any): Uint8Array<ArrayBuffer>;
export const MANIFEST_FILE_ID: 1229870151;
export const MANIFEST_TYPE_ID: 4294967042;
export const CORE_NAMESPACE: "kelvadorin/core";
export function manifestKey(label: any, fileId: any): string;
export const INDEXED_FILE_ID: 1229870130;
export const INDEXED_TYPE_ID: 4294967044;
export const INDEXED_FOOTER_SIZE: 32;
export const INDEXED_PAGE_RECORD_SIZE: 20;
