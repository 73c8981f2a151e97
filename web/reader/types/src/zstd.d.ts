export function mostOutput(compSize: any): number;
/**
 * The decoded bytes of a zstd payload that must yield at most `capacity`
 * bytes, or null when it does not decode: any decoder failure, a frame
 * stating more than `capacity` or other than it yields, a wrong checksum, a
 * window the zstd library refuses, or output past `capacity`.
 */
export function decodeZstd(payload: any, capacity: any): Promise<any>;
/**
 * Decodes a payload of `compSize` stored bytes, read through `read(offset,
 * length)` a piece at a time, handing each decoded piece to `ondata`: memory
 * holds one piece and the frame's window, whatever the entry's size. Only
 * the form the archive writer makes is streamed (one frame stating exactly
 * `capacity` bytes, no dictionary, a window the library streams): null for
 * any other, which the caller decodes whole instead; false when the frame
 * does not decode to its stated size and checksum.
 */
export function streamZstd(read: any, compSize: any, capacity: any, ondata: any, pieceBytes?: number): Promise<boolean>;
/**
 * The first `n` decoded bytes of a payload of `compSize` stored bytes, read
 * through `read(offset, length)` a piece at a time and decoded only as far
 * as they go: memory holds a piece, a window of 1 MiB and the n bytes,
 * whatever size the frame states. Only a payload that starts with a frame
 * needing no dictionary is read so, null for any other; false for one that
 * does not decode as far as n bytes.
 * @param {(offset: number, length: number) => Promise<Uint8Array>} read
 * @param {number} compSize
 * @param {number} n
 * @returns {Promise<Uint8Array | null | false>}
 */
export function zstdPrefix(read: (offset: number, length: number) => Promise<Uint8Array>, compSize: number, n: number, pieceBytes?: number): Promise<Uint8Array | null | false>;
