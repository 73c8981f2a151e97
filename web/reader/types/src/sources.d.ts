export const KEPT_REGION_BYTES: number;
export class MemorySource {
    constructor(bytes: any, name: any);
    bytes: any;
    length: any;
    name: any;
    read(offset: any, length: any, signal: any): Promise<any>;
    keep(): Promise<boolean>;
    close(): Promise<void>;
}
export class BlobSource {
    constructor(blob: any, name: any);
    blob: any;
    length: any;
    name: any;
    kept: any;
    read(offset: any, length: any, signal: any): any;
    keep(begin: any, end: any, signal: any): Promise<boolean>;
    close(): Promise<void>;
}
