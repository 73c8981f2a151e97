/** The signal of an options bag, checked: undefined, or an AbortSignal not yet aborted. */
export function checkSignal(signal: any): any;
/** Calls `callback` once `signal` aborts; returns what stops the watch. */
export function onAbort(signal: any, callback: any): () => void;
/**
 * `promise`, or the signal's reason as soon as it aborts: for work that
 * cannot be stopped half way (a Blob's bytes, a file read), the caller is
 * let go at once and the work's late result dropped.
 */
export function raced(promise: any, signal: any): any;
/**
 * Work that several calls wait for and none owns (a run of pages fetched
 * once for all the reads that need them, a walk through the index): it goes
 * on while any caller still waits, so one caller's abort fails no other
 * read, and is aborted once every caller has given up, so that no request
 * runs on for nobody. An abandoned piece of work is not joined again: its
 * keeper starts another.
 */
export class SharedWork {
    /** @param start called at once with the work's own signal; returns a promise */
    constructor(start: any);
    promise: any;
    get abandoned(): boolean;
    /** The work's result for one caller, who may give up with `signal`. */
    join(signal: any): Promise<any>;
    #private;
}
