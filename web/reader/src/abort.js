// Every call that reads takes an AbortSignal. An aborted call rejects with
// the signal's reason, as fetch and Node's file system calls do (a
// DOMException named AbortError unless the caller gave another reason, such
// as AbortSignal.timeout's TimeoutError): an abort is the caller's choice,
// not a failure of the archive, so it is never turned into a KdrError.

/** The signal of an options bag, checked: undefined, or an AbortSignal not yet aborted. */
export function checkSignal(signal) {
  if (signal === undefined || signal === null) return undefined;
  if (typeof signal !== 'object' || typeof signal.aborted !== 'boolean' || typeof signal.addEventListener !== 'function')
    throw new TypeError('the signal option must be an AbortSignal');
  signal.throwIfAborted();
  return signal;
}

// One listener a signal, whatever the number of reads waiting on it: a page
// that lists and draws fifty entries with one signal would otherwise pass
// the ten listeners after which Node warns of a leak.
const watched = new WeakMap();

/** Calls `callback` once `signal` aborts; returns what stops the watch. */
export function onAbort(signal, callback) {
  if (!signal) return () => {};
  let callbacks = watched.get(signal);
  if (!callbacks) {
    callbacks = new Set();
    const fire = () => {
      watched.delete(signal);
      for (const f of callbacks) f();
    };
    callbacks.fire = fire;
    watched.set(signal, callbacks);
    signal.addEventListener('abort', fire, { once: true });
  }
  callbacks.add(callback);
  return () => {
    callbacks.delete(callback);
    if (callbacks.size === 0 && watched.get(signal) === callbacks) {
      watched.delete(signal);
      signal.removeEventListener('abort', callbacks.fire);
    }
  };
}

/**
 * `promise`, or the signal's reason as soon as it aborts: for work that
 * cannot be stopped half way (a Blob's bytes, a file read), the caller is
 * let go at once and the work's late result dropped.
 */
export function raced(promise, signal) {
  if (!signal) return promise;
  return new Promise((resolve, reject) => {
    if (signal.aborted) {
      promise.catch(() => {});
      reject(signal.reason);
      return;
    }
    const stop = onAbort(signal, () => {
      promise.catch(() => {});
      reject(signal.reason);
    });
    promise.then(
      (value) => {
        stop();
        resolve(value);
      },
      (error) => {
        stop();
        reject(error);
      },
    );
  });
}

/**
 * Work that several calls wait for and none owns (a run of pages fetched
 * once for all the reads that need them, a walk through the index): it goes
 * on while any caller still waits, so one caller's abort fails no other
 * read, and is aborted once every caller has given up, so that no request
 * runs on for nobody. An abandoned piece of work is not joined again: its
 * keeper starts another.
 */
export class SharedWork {
  #controller = new AbortController();
  #waiting = 0;
  #settled = false;

  /** @param start called at once with the work's own signal; returns a promise */
  constructor(start) {
    this.promise = start(this.#controller.signal);
    this.promise.then(
      () => (this.#settled = true),
      () => (this.#settled = true),
    );
  }

  get abandoned() {
    return this.#controller.signal.aborted;
  }

  /** The work's result for one caller, who may give up with `signal`. */
  join(signal) {
    if (signal?.aborted) return Promise.reject(signal.reason);
    ++this.#waiting;
    return new Promise((resolve, reject) => {
      let left = false;
      const leave = () => {
        if (left) return false;
        left = true;
        stop();
        --this.#waiting;
        return true;
      };
      const stop = onAbort(signal, () => {
        if (!leave()) return;
        if (this.#waiting === 0 && !this.#settled) this.#controller.abort(signal.reason);
        reject(signal.reason);
      });
      this.promise.then(
        (value) => leave() && resolve(value),
        (error) => leave() && reject(error),
      );
    });
  }
}
