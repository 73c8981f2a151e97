/**
 * Opens a file given by path or by file: URL (a URL object or text);
 * messages call it `name`, by default the path.
 */
export function openFile(pathOrUrl: any, name: any, signal: any): Promise<FileSource>;
export class FileSource {
    /** Opens `path`; `name` is how messages call it. */
    static open(path: any, name: any, signal: any): Promise<FileSource>;
    /** How messages call the archive. @type {string} */ name: string;
    /** The file's length when it was opened. @type {number} */ length: number;
    read(offset: any, length: any, signal: any): Promise<any>;
    keep(begin: any, end: any, signal: any): Promise<boolean>;
    close(): Promise<void>;
    #private;
}
