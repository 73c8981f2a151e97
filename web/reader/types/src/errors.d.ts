/**
 * Eight upper-case hexadecimal digits, as ids are shown everywhere.
 * @param {number} id
 */
export function hexId(id: number): string;
/**
 * The error codes a `kind` can be.
 * @typedef {'NotFound' | 'InvalidArgument' | 'InvalidNamespace' | 'Corruption' | 'Io' | 'Unsupported' |
 *   'TooLarge' | 'Duplicate' | 'OutOfMemory' | 'Cancelled' | 'Other'} ErrorCode
 */
/** @type {readonly ErrorCode[]} */
export const ERROR_CODES: readonly ErrorCode[];
/**
 * What a KdrError may carry besides its kind and message.
 * @typedef {object} KdrErrorDetails
 * @property {string} [variant] the data library's variant name the kind was once given as
 * @property {string} [reason] for a picture refused: 'no pixels', 'data too short', 'paletted' or 'unsupported format'
 * @property {string} [code] for a file that cannot be opened by path: the system's code ('ENOENT', ...)
 * @property {string} [description] the library's own text behind the message's prefix
 * @property {number} [fileId]
 * @property {unknown} [cause]
 */
/** Every failure: `kind` names what failed, `message` is the toolkit's text for it. */
export class KdrError extends Error {
    /**
     * @param {ErrorCode} kind
     * @param {string} message
     * @param {KdrErrorDetails & Record<string, unknown>} [details]
     */
    constructor(kind: ErrorCode, message: string, details?: KdrErrorDetails & Record<string, unknown>);
    /**
     * The toolkit's error code: 'NotFound', 'InvalidArgument',
     * 'InvalidNamespace', 'Corruption', 'Io', 'Unsupported', 'TooLarge', 'Duplicate',
     * 'OutOfMemory', 'Cancelled' or 'Other'.
     * @type {ErrorCode}
     */
    kind: ErrorCode;
    /**
     * Deprecated, kept for one release: what `kind` said before it was the
     * error code ('BinRead', 'DecompressionFailed', 'InvalidMagic',
     * 'UnsupportedVersion' where the code is 'Corruption'; else the code).
     * @type {string}
     */
    variant: string;
    /** For a picture refused as Unsupported: 'no pixels', 'data too short', 'paletted' or 'unsupported format'. @type {string | undefined} */
    reason: string | undefined;
    /** For a file that cannot be opened by path: the system's code ('ENOENT', 'EACCES', 'EISDIR', ...). @type {string | undefined} */
    code: string | undefined;
}
export function corruption(description: string): KdrError;
export function ioError(description: string): KdrError;
export function shortRead(): KdrError;
export function binRead(description: string): KdrError;
export function decompressionFailed(fileId: number): KdrError;
export function invalidNamespace(reason: string): KdrError;
export function notFound(fileId: number): KdrError;
/**
 * The error codes a `kind` can be.
 */
export type ErrorCode = "NotFound" | "InvalidArgument" | "InvalidNamespace" | "Corruption" | "Io" | "Unsupported" | "TooLarge" | "Duplicate" | "OutOfMemory" | "Cancelled" | "Other";
/**
 * What a KdrError may carry besides its kind and message.
 */
export type KdrErrorDetails = {
    /**
     * the data library's variant name the kind was once given as
     */
    variant?: string;
    /**
     * for a picture refused: 'no pixels', 'data too short', 'paletted' or 'unsupported format'
     */
    reason?: string;
    /**
     * for a file that cannot be opened by path: the system's code ('ENOENT', ...)
     */
    code?: string;
    /**
     * the library's own text behind the message's prefix
     */
    description?: string;
    fileId?: number;
    cause?: unknown;
};
