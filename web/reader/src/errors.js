// Every failure of the reader is a KdrError: `kind` is the toolkit's error
// code, the one vocabulary of every front end (the command's exit status,
// the C status, the Python exception class), and `message` is the text the
// C++ toolkit shows for the same failure. A call whose signal aborts rejects
// with the signal's reason instead (abort.js): that is the caller stopping
// it, not the archive failing.

/**
 * The error codes a `kind` can be.
 * @typedef {'NotFound' | 'InvalidArgument' | 'InvalidNamespace' | 'Corruption' | 'Io' | 'Unsupported' |
 *   'TooLarge' | 'Duplicate' | 'OutOfMemory' | 'Cancelled' | 'Other'} ErrorCode
 */

/** @type {readonly ErrorCode[]} */
export const ERROR_CODES = Object.freeze(['NotFound', 'InvalidArgument', 'InvalidNamespace', 'Corruption', 'Io',
  'Unsupported', 'TooLarge', 'Duplicate', 'OutOfMemory', 'Cancelled', 'Other']);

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
  constructor(kind, message, details = {}) {
    super(message);
    /** @type {'KdrError'} */
    this.name = 'KdrError';
    /**
     * The toolkit's error code: 'NotFound', 'InvalidArgument',
     * 'InvalidNamespace', 'Corruption', 'Io', 'Unsupported', 'TooLarge', 'Duplicate',
     * 'OutOfMemory', 'Cancelled' or 'Other'.
     * @type {ErrorCode}
     */
    this.kind = kind;
    /**
     * Deprecated, kept for one release: what `kind` said before it was the
     * error code ('BinRead', 'DecompressionFailed', 'InvalidMagic',
     * 'UnsupportedVersion' where the code is 'Corruption'; else the code).
     * @type {string}
     */
    this.variant = details.variant ?? kind;
    // Declared for the types only: set by Object.assign when given.
    /** For a picture refused as Unsupported: 'no pixels', 'data too short', 'paletted' or 'unsupported format'. @type {string | undefined} */
    this.reason;
    /** For a file that cannot be opened by path: the system's code ('ENOENT', 'EACCES', 'EISDIR', ...). @type {string | undefined} */
    this.code;
    Object.assign(this, details);
  }
}

/**
 * Eight upper-case hexadecimal digits, as ids are shown everywhere.
 * @param {number} id
 */
export function hexId(id) {
  return (id >>> 0).toString(16).toUpperCase().padStart(8, '0');
}

/** @param {string} description */
export const corruption = (description) => new KdrError('Corruption', `Corruption detected: ${description}`, { description });
/** @param {string} description */
export const ioError = (description) => new KdrError('Io', `IO error: ${description}`, { description });
// A read that ends before the bytes it asked for: a file shorter than its own
// structure says is malformed, not an input/output fault.
export const shortRead = () =>
  new KdrError('Corruption', 'IO error: failed to fill whole buffer', { description: 'failed to fill whole buffer', variant: 'Io' });
/** @param {string} description */
export const binRead = (description) =>
  new KdrError('Corruption', `Binary read error: ${description}`, { description, variant: 'BinRead' });
/** @param {number} fileId */
export const decompressionFailed = (fileId) =>
  new KdrError('Corruption', `Failed to recover compressed file ${hexId(fileId)}`, { fileId, variant: 'DecompressionFailed' });
/** @param {string} reason */
export const invalidNamespace = (reason) => new KdrError('InvalidNamespace', `Invalid namespace: ${reason}`, { reason });
/** @param {number} fileId */
export const notFound = (fileId) => new KdrError('NotFound', `File ID ${hexId(fileId)} not found in provider`, { fileId });
