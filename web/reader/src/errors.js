// Every failure of the reader is a KdrError: `kind` says what failed (the
// same names as the C++ library's error variants, plus the tool-level ones),
// `message` is the text the C++ toolkit shows for the same failure. A call
// whose signal aborts rejects with the signal's reason instead (abort.js):
// that is the caller stopping it, not the archive failing.

export class KdrError extends Error {
  /**
   * @param {string} kind
   * @param {string} message
   * @param {object} [details]
   */
  constructor(kind, message, details = {}) {
    super(message);
    this.name = 'KdrError';
    this.kind = kind;
    Object.assign(this, details);
  }
}

// Eight upper-case hexadecimal digits, as ids are shown everywhere.
export function hexId(id) {
  return (id >>> 0).toString(16).toUpperCase().padStart(8, '0');
}

export const corruption = (description) => new KdrError('Corruption', `Corruption detected: ${description}`, { description });
export const ioError = (description) => new KdrError('Io', `IO error: ${description}`, { description });
export const binRead = (description) => new KdrError('BinRead', `Binary read error: ${description}`, { description });
export const invalidNamespace = (reason) => new KdrError('InvalidNamespace', `Invalid namespace: ${reason}`, { reason });
export const notFound = (fileId) => new KdrError('NotFound', `File ID ${hexId(fileId)} not found in provider`, { fileId });
