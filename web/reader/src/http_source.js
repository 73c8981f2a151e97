// An archive on a web server, read with range requests, few of them: the
// head of the file first (its length, and the validator every later reply is
// held to), then the metadata and index in one request when they are at most
// 8 MiB, then the payloads through a bounded cache of 64 KiB pages. Every
// later request carries If-Range, so a file replaced on the server fails
// with "<url> changed on the server while it was being read" instead of
// mixing two versions. A read's signal aborts its requests; a run of pages
// that other reads wait for too is aborted only once all of them gave up.
import { joinChunks } from './bytes.js';
import { KdrError } from './errors.js';
import { KEPT_REGION_BYTES } from './sources.js';
import { onAbort, SharedWork } from './abort.js';

export const HEAD_BYTES = 256 * 1024;
export const PAGE_BYTES = 64 * 1024;
export const CACHE_BYTES = 32 * 1024 * 1024;
export const READ_AHEAD_BYTES = 2 * 1024 * 1024;
export const DIRECT_READ_BYTES = 4 * 1024 * 1024;
// The most one readTogether fetches and keeps.
export const TOGETHER_BYTES = 1024 * 1024;

// An HTTP failure: the text names the URL and what the server did.
const failure = (text) => new KdrError('Io', text, { description: text });
// The same failure met while reading an entry, worded as a library read error.
const readFailure = (text) => new KdrError('Io', `IO error: ${text}`, { description: text });

// "bytes FIRST-LAST/TOTAL" or "bytes */TOTAL"; TOTAL may be "*".
function contentRange(value) {
  const m = /^bytes\s+(?:(\d+)-(\d+)|\*)\/(\d+|\*)$/i.exec((value ?? '').trim());
  if (!m) return null;
  return {
    first: m[1] === undefined ? null : Number(m[1]),
    last: m[2] === undefined ? null : Number(m[2]),
    total: m[3] === '*' ? null : Number(m[3]),
  };
}

// Ends a reply whose body is not wanted, without reading it.
async function drop(reply, controller) {
  try {
    controller.abort();
    await reply.body?.cancel();
  } catch {
    // Already ended: nothing to release.
  }
}

// The body of a reply, at most `most` bytes (more is a failure), collected
// as it arrives: memory follows the bytes really received.
async function bodyOf(reply, most, controller, url) {
  const reader = reply.body.getReader();
  const chunks = [];
  let total = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    total += value.length;
    if (total > most) {
      controller.abort();
      await reader.cancel().catch(() => {});
      throw failure(`${url}: the server sent more than the ${most} bytes asked for`);
    }
    chunks.push(value);
  }
  return joinChunks(chunks, total);
}

function statusFailure(url, status) {
  // An archive the server does not have fails to open as a missing file does (Io).
  if (status === 404 || status === 410) return failure(`${url}: not found (HTTP ${status})`);
  if (status === 401 || status === 403) return failure(`${url}: access denied (HTTP ${status})`);
  if (status >= 502 && status <= 504) return failure(`${url}: the server is unavailable (HTTP ${status})`);
  return failure(`${url}: the server answered HTTP ${status}`);
}

export class HttpSource {
  /** @type {string} */ url;
  /** How messages call the archive. @type {string} */ name;
  /** @type {typeof fetch} */ fetchImpl;
  /** @type {Map<number, Uint8Array>} */ pages;
  /** @type {Map<number, any>} */ pending;
  /** @type {number} */ pageBytes;
  /** @type {{ begin: number, bytes: Uint8Array } | null} */ kept;
  /** The file's length. @type {number} */ length;
  /** The file's first bytes, as the first reply gave them. @type {Uint8Array} */ head;

  /**
   * Sends the first request, for the head of the file, and keeps it.
   * Options: `fetch` (the fetch to use), `headBytes`, `name` (how messages
   * call the archive; the URL by default), `signal`.
   */
  static async open(url, options = {}) {
    const signal = options.signal;
    const s = new HttpSource();
    s.url = url;
    s.name = options.name ?? url;
    s.fetchImpl = options.fetch ?? globalThis.fetch.bind(globalThis);
    s.pages = new Map();
    s.pending = new Map();
    s.pageBytes = 0;
    s.kept = null;
    const headBytes = Math.max(1, options.headBytes ?? HEAD_BYTES);
    const { reply, controller, release } = await s.#request(0, headBytes, null, signal);
    try {
      await s.#takeHead(reply, controller, headBytes, signal);
    } finally {
      release();
    }
    return s;
  }

  // The first reply: the file's length, its head and its validator.
  async #takeHead(reply, controller, headBytes, signal) {
    const s = this, url = this.url;
    if (reply.status === 200) {
      // Nothing of the body is read: a host ignoring Range would send it all.
      const type = (reply.headers.get('content-type') ?? '').split(';')[0].trim();
      const length = reply.headers.get('content-length');
      await drop(reply, controller);
      if (type === 'text/html')
        throw failure(`${url}: the server answered 200 with a ${length !== null ? `${length}-byte ` : ''}text/html page instead of bytes 0-${headBytes - 1}: is the URL right?`);
      throw failure(`${url}: the server does not support range requests`);
    }
    const range = contentRange(reply.headers.get('content-range'));
    if (reply.status === 416) {
      await drop(reply, controller);
      if (range?.total !== 0) throw failure(`${url}: the server refused the range bytes=0-`);
      s.length = 0;
      s.head = new Uint8Array(0);
    } else if (reply.status === 206) {
      if (!range || range.total === null) {
        await drop(reply, controller);
        throw failure(`${url}: the server did not state the file's length`);
      }
      if (range.first !== 0 || range.last + 1 > range.total) {
        await drop(reply, controller);
        throw failure(`${url}: the server answered with another range`);
      }
      s.length = range.total;
      s.head = await s.#body(reply, controller, range, 0, Math.min(headBytes, range.total), signal);
    } else {
      await drop(reply, controller);
      throw statusFailure(url, reply.status);
    }
    s.etag = reply.headers.get('etag') ?? '';
    s.lastModified = reply.headers.get('last-modified') ?? '';
    // A weak ETag cannot guard a range (If-Range needs a strong one); the date then serves.
    s.ifRange = s.etag && !s.etag.startsWith('W/') ? s.etag : s.lastModified;
  }

  // A request with its own controller, which `signal` aborts until
  // `release` is called once the reply's body is read or dropped.
  async #request(offset, length, ifRange, signal) {
    signal?.throwIfAborted();
    const controller = new AbortController();
    const release = onAbort(signal, () => controller.abort(signal.reason));
    // The bytes as stored: a browser keeps its own Accept-Encoding, and a
    // reply that is encoded anyway is refused below.
    const headers = { Range: `bytes=${offset}-${offset + length - 1}`, 'Accept-Encoding': 'identity' };
    if (ifRange) headers['If-Range'] = ifRange;
    let reply;
    try {
      reply = await this.fetchImpl(this.url, { headers, signal: controller.signal });
    } catch (e) {
      release();
      if (signal?.aborted) throw signal.reason;
      throw failure(`${this.url}: the request failed (${e?.cause?.message ?? e?.message ?? e})`);
    }
    const encoding = reply.headers.get('content-encoding');
    if (encoding && encoding.toLowerCase() !== 'identity') {
      release();
      await drop(reply, controller);
      throw failure(`${this.url}: the server sent the bytes with Content-Encoding ${encoding}, though kdr asked for them as they are (Accept-Encoding: identity)`);
    }
    return { reply, controller, release };
  }

  // The body of a 206 reply for [offset, offset + length), checked.
  async #body(reply, controller, range, offset, length, signal) {
    const last = offset + length - 1;
    if (range.first !== offset || range.last !== last) {
      await drop(reply, controller);
      throw failure(`${this.url}: the server answered bytes=${offset}-${last} with another range`);
    }
    let bytes;
    try {
      bytes = await bodyOf(reply, length, controller, this.url);
    } catch (e) {
      if (signal?.aborted) throw signal.reason;
      if (e instanceof KdrError) throw e;
      throw failure(`${this.url}: the connection failed (${e?.message ?? e})`);
    }
    if (bytes.length !== length) throw failure(`${this.url}: the server's answer ended after ${bytes.length} of ${length} bytes`);
    return bytes;
  }

  #changed() {
    return readFailure(`${this.url} changed on the server while it was being read`);
  }

  // One request for [offset, offset + length), held to the first reply's validator.
  async #fetch(offset, length, signal) {
    const { reply, controller, release } = await this.#request(offset, length, this.ifRange, signal);
    try {
      return await this.#checkedBody(reply, controller, offset, length, signal);
    } finally {
      release();
    }
  }

  // A later reply, held to the first one's validator and length.
  async #checkedBody(reply, controller, offset, length, signal) {
    // If-Range turns a changed file into a 200 with the whole new body.
    if (reply.status !== 206) {
      await drop(reply, controller);
      throw this.#changed();
    }
    const same = this.etag ? reply.headers.get('etag') === this.etag : (reply.headers.get('last-modified') ?? '') === this.lastModified;
    const range = contentRange(reply.headers.get('content-range'));
    if (!same) {
      await drop(reply, controller);
      throw this.#changed();
    }
    if (range?.total !== this.length) {
      await drop(reply, controller);
      if (!this.ifRange) throw this.#changed();
      throw readFailure(`${this.url}: the server's Content-Range gives the file ${range?.total ?? 'an unknown number of'} bytes, where its first answer gave ${this.length} for the same version`);
    }
    try {
      return await this.#body(reply, controller, range, offset, length, signal);
    } catch (e) {
      if (signal?.aborted) throw signal.reason;
      throw readFailure(e.description ?? e.message);
    }
  }

  // The metadata and index, fetched whole in one request when small enough.
  async keep(begin, end, signal) {
    if (end > this.length || begin > end) return false;
    if (end <= this.head.length) return true;
    if (begin === end || end - begin > KEPT_REGION_BYTES) return false;
    this.kept = { begin, bytes: await this.#fetch(begin, end - begin, signal) };
    return true;
  }

  async close() {}

  // A hint that `ranges` ([offset, length] pairs: an index page, a page of
  // hashes) are about to be read: those not held are fetched in one request
  // for several ranges, which a static server answers as multipart/byteranges,
  // and kept until the next hint. A server that answers otherwise, or a
  // failure, leaves the reads to fetch them as they would have.
  async readTogether(ranges, signal) {
    const held = (o, n) => (o + n <= this.head.length) || this.#inKept(o, n) || this.#together(o, n) !== null;
    const wanted = ranges.filter(([o, n]) => n > 0 && o + n <= this.length && !held(o, n)).sort((a, b) => a[0] - b[0]);
    const total = wanted.reduce((sum, [, n]) => sum + n, 0);
    if (wanted.length === 0 || total > TOGETHER_BYTES) return;
    if (signal?.aborted) return;
    const controller = new AbortController();
    const release = onAbort(signal, () => controller.abort(signal.reason));
    try {
      await this.#takeTogether(wanted, total, controller);
    } finally {
      release();
    }
  }

  async #takeTogether(wanted, total, controller) {
    const headers = { Range: `bytes=${wanted.map(([o, n]) => `${o}-${o + n - 1}`).join(',')}`, 'Accept-Encoding': 'identity' };
    if (this.ifRange) headers['If-Range'] = this.ifRange;
    let reply;
    try {
      reply = await this.fetchImpl(this.url, { headers, signal: controller.signal });
    } catch {
      return;
    }
    const same = this.etag ? reply.headers.get('etag') === this.etag : (reply.headers.get('last-modified') ?? '') === this.lastModified;
    const type = reply.headers.get('content-type') ?? '';
    const boundary = /multipart\/byteranges;.*boundary="?([^";]+)"?/i.exec(type)?.[1];
    if (reply.status !== 206 || !same || (reply.headers.get('content-encoding') ?? 'identity').toLowerCase() !== 'identity') {
      await drop(reply, controller);
      return;
    }
    let body;
    try {
      // Each part's framing is a few lines: 1 KiB a part is room to spare.
      body = await bodyOf(reply, total + 1024 * wanted.length + 1024, controller, this.url);
    } catch {
      return;
    }
    const parts = [];
    if (boundary) {
      const text = new TextDecoder('latin1');
      const marker = new TextEncoder().encode(`--${boundary}`);
      const find = (from, what) => {
        outer: for (let i = from; i + what.length <= body.length; ++i) {
          for (let k = 0; k < what.length; ++k) if (body[i + k] !== what[k]) continue outer;
          return i;
        }
        return -1;
      };
      const blank = new Uint8Array([13, 10, 13, 10]);
      for (let at = find(0, marker); at >= 0;) {
        const headEnd = find(at, blank);
        if (headEnd < 0) break;
        const range = contentRange(/content-range:\s*([^\r\n]+)/i.exec(text.decode(body.subarray(at, headEnd)))?.[1]);
        if (!range || range.first === null || range.total !== this.length) break;
        const first = headEnd + 4, length = range.last - range.first + 1;
        if (first + length > body.length) break;
        parts.push({ begin: range.first, bytes: body.slice(first, first + length) });
        at = find(first + length, marker);
      }
    } else {
      const range = contentRange(reply.headers.get('content-range'));
      if (range && range.first !== null && range.total === this.length && body.length === range.last - range.first + 1)
        parts.push({ begin: range.first, bytes: body });
    }
    this.togetherParts = parts;
  }

  #inKept(offset, length) {
    const k = this.kept;
    return k !== null && offset >= k.begin && offset + length <= k.begin + k.bytes.length;
  }

  #together(offset, length) {
    for (const part of this.togetherParts ?? [])
      if (offset >= part.begin && offset + length <= part.begin + part.bytes.length)
        return part.bytes.subarray(offset - part.begin, offset - part.begin + length);
    return null;
  }

  async read(offset, length, signal) {
    signal?.throwIfAborted();
    if (offset + length > this.length) throw readFailure('failed to fill whole buffer');
    const end = offset + length;
    if (end <= this.head.length) return this.head.subarray(offset, end);
    const k = this.kept;
    if (k && offset >= k.begin && end <= k.begin + k.bytes.length) return k.bytes.subarray(offset - k.begin, end - k.begin);
    const together = this.#together(offset, length);
    if (together) return together;
    if (length >= DIRECT_READ_BYTES) return this.#fetch(offset, length, signal);
    return this.#readPages(offset, length, signal);
  }

  #page(p) {
    if ((p + 1) * PAGE_BYTES <= this.head.length) return this.head.subarray(p * PAGE_BYTES, (p + 1) * PAGE_BYTES);
    const page = this.pages.get(p);
    if (page) {
      // Most recently used last: the cache drops from the front.
      this.pages.delete(p);
      this.pages.set(p, page);
    }
    return page ?? null;
  }

  #keepPage(p, bytes) {
    if (this.pages.has(p)) return;
    this.pages.set(p, bytes);
    this.pageBytes += bytes.length;
    for (const [old, b] of this.pages) {
      if (this.pageBytes <= CACHE_BYTES) break;
      this.pages.delete(old);
      this.pageBytes -= b.length;
    }
  }

  // Pages are fetched in runs, each run once for all the reads that need
  // it at the same time: a page of thumbnails asks for many neighbouring
  // entries at once. `pending` maps a page being fetched to its run.
  async #readPages(offset, length, signal) {
    const end = offset + length;
    const firstPage = Math.floor(offset / PAGE_BYTES);
    const count = Math.floor((end - 1) / PAGE_BYTES) - firstPage + 1;
    const held = new Array(count).fill(null);
    // Runs another read is fetching are joined at once, so that they are
    // not abandoned before this read waits for them.
    const joined = [];
    let firstMissing = count, lastMissing = -1;
    for (let i = 0; i < count; ++i) {
      const p = firstPage + i;
      held[i] = this.#page(p);
      if (held[i]) continue;
      const run = this.pending.get(p);
      if (run && !run.work.abandoned) {
        const bytes = run.work.join(signal);
        bytes.catch(() => {});  // awaited below, unless this read fails first
        joined.push({ i, run, bytes });
      } else {
        firstMissing = Math.min(firstMissing, i);
        lastMissing = i;
      }
    }
    const pageOf = (run, fetched, p) =>
      fetched.subarray(p * PAGE_BYTES - run.from, Math.min(run.to, (p + 1) * PAGE_BYTES) - run.from);
    if (lastMissing >= 0) {
      const first = firstPage + firstMissing;
      const from = first * PAGE_BYTES;
      let to = Math.min(this.length, (firstPage + lastMissing + 1) * PAGE_BYTES);
      // A miss right after a page held is a walk through the file: read
      // ahead while one request is made anyway. A lone lookup reads only its pages.
      const followsOn = firstMissing > 0 || (first > 0 && this.#page(first - 1) !== null);
      if (followsOn) to = Math.max(to, Math.min(this.length, from + READ_AHEAD_BYTES));
      const run = { from, to, work: new SharedWork((own) => this.#fetch(from, to - from, own)) };
      const announced = [];
      for (let at = from; at < to; at += PAGE_BYTES) {
        const p = at / PAGE_BYTES;
        if (this.pending.has(p) && !this.pending.get(p).work.abandoned) continue;
        this.pending.set(p, run);
        announced.push(p);
      }
      run.work.promise.then(
        (fetched) => {
          for (const p of announced) this.#keepPage(p, pageOf(run, fetched, p).slice());
        },
        () => {},  // the reads that wait report the failure
      ).finally(() => {
        for (const p of announced) if (this.pending.get(p) === run) this.pending.delete(p);
      });
      const fetched = await run.work.join(signal);
      for (let i = firstMissing; i <= lastMissing; ++i) held[i] = pageOf(run, fetched, firstPage + i);
    }
    for (const { i, run, bytes } of joined) if (!held[i]) held[i] = pageOf(run, await bytes, firstPage + i);
    if (count === 1) return held[0].subarray(offset - firstPage * PAGE_BYTES, end - firstPage * PAGE_BYTES);
    const out = new Uint8Array(length);
    for (let i = 0; i < count; ++i) {
      const pageBegin = (firstPage + i) * PAGE_BYTES;
      const from = Math.max(offset, pageBegin), to = Math.min(end, pageBegin + held[i].length);
      out.set(held[i].subarray(from - pageBegin, to - pageBegin), from - offset);
    }
    return out;
  }
}
