// Calls that read take a signal: an aborted call rejects with the signal's
// reason at once, its requests end with it unless another read still needs
// them, and nothing it left half done is kept.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openArchive } from '../index.js';
import { buildArchive, rangeFetch } from './support.js';

const url = 'https://host.example/world.kdr';
// Two entries of 200 KiB each, past what the first request and the index's
// read take: reading either one makes a request of its own.
const big = (fill) => new Uint8Array(200 * 1024).fill(fill);
const ARCHIVE = buildArchive([
  { namespace: 'vuz/portal', fileId: 0x06000001, bytes: big(1) },
  { namespace: 'vuz/portal', fileId: 0x06000002, bytes: big(2) },
]);

// Waits until `served` has seen `count` requests.
async function requestsMade(served, count) {
  while (served.requests.length < count) await new Promise((r) => setImmediate(r));
}

test('every call that reads rejects with the reason of a signal aborted before it', async () => {
  const archive = await openArchive(ARCHIVE);
  const served = rangeFetch(ARCHIVE);
  const signal = AbortSignal.abort();
  const calls = {
    'openArchive(bytes)': () => openArchive(ARCHIVE, { signal }),
    'openArchive(url)': () => openArchive(url, { fetch: served.fetch, signal }),
    'openArchive(Blob)': () => openArchive(new Blob([ARCHIVE]), { signal }),
    'entries()': () => archive.entries({ signal }),
    'for await entries()': async () => {
      for await (const e of archive.entries({ signal })) assert.fail(`listed ${e.fileId}`);
    },
    'count()': () => archive.count({ kind: 'texture', signal }),
    'entry()': () => archive.entry('vuz/portal', 0x06000001, { signal }),
    'get()': () => archive.get('vuz/portal', 0x06000001, { signal }),
    'slice()': () => archive.slice('vuz/portal', 0x06000001, 0, 10, { signal }),
    'texture()': () => archive.texture('vuz/portal', 0x06000001, { signal }),
    'verify()': () => archive.verify('vuz/portal', 0x06000001, { signal }),
  };
  for (const [name, call] of Object.entries(calls)) await assert.rejects(call(), (e) => e === signal.reason, name);
  assert.deepEqual(served.requests, []);
  await assert.rejects(archive.get('vuz/portal', 0x06000001, { signal: 'stop' }), TypeError);
});

test('an abort ends a call waiting on the network at once, and its request with it', async () => {
  // Each case makes ready and gives the call to abort.
  const cases = {
    opening: async (served) => (signal) => openArchive(url, { fetch: served.fetch, signal }),
    'reading an entry': async (served) => {
      const archive = await openArchive(url, { fetch: served.fetch, headBytes: 64 });
      return (signal) => archive.get('vuz/portal', 0x06000002, { signal });
    },
  };
  for (const [name, ready] of Object.entries(cases)) {
    const served = rangeFetch(ARCHIVE);
    const call = await ready(served);
    const before = served.requests.length;
    const controller = new AbortController();
    const reason = new Error(`stopped ${name}`);
    served.hold();
    const pending = call(controller.signal);
    await requestsMade(served, before + 1);
    controller.abort(reason);
    await assert.rejects(pending, (e) => e === reason, name);
    assert.equal(served.requests.at(-1).signal.aborted, true, name);
  }
});

test('one caller giving up fails no other read of the same bytes; their request ends when all have', async () => {
  const served = rangeFetch(ARCHIVE);
  const archive = await openArchive(url, { fetch: served.fetch, headBytes: 64 });
  const before = served.requests.length;
  served.hold();
  const quitter = new AbortController(), stayer = new AbortController();
  const quitting = archive.get('vuz/portal', 0x06000001, { signal: quitter.signal });
  const staying = archive.get('vuz/portal', 0x06000001, { signal: stayer.signal });
  await requestsMade(served, before + 1);
  quitter.abort();
  await assert.rejects(quitting, { name: 'AbortError' });
  const shared = served.requests.at(-1);
  assert.equal(shared.signal.aborted, false);
  served.release();
  assert.deepEqual(await staying, big(1));
  assert.equal(served.requests.length, before + 1, 'the bytes were asked for once');

  served.hold();
  const both = [new AbortController(), new AbortController()];
  const reads = both.map((c) => archive.get('vuz/portal', 0x06000002, { signal: c.signal }));
  await requestsMade(served, before + 2);
  for (const c of both) c.abort();
  for (const read of reads) await assert.rejects(read, { name: 'AbortError' });
  assert.equal(served.requests.at(-1).signal.aborted, true);
  // What was abandoned is asked for again by the next read.
  served.release();
  assert.deepEqual(await archive.get('vuz/portal', 0x06000002), big(2));
});

test('a listing walk given up is walked again by the next listing, not kept half done', async () => {
  // An index over 8 MiB, so that it is read a piece at a time as the walk goes.
  const entries = Array.from({ length: 150_000 }, (_, i) => ({ namespace: 'vuz/portal', fileId: i, typeId: i % 3 === 0 ? 6 : 1, bytes: new Uint8Array(0) }));
  const bytes = buildArchive(entries);
  const served = rangeFetch(bytes);
  const archive = await openArchive(url, { fetch: served.fetch });
  const before = served.requests.length;
  served.hold();
  const controller = new AbortController();
  const counting = archive.count({ kind: 'texture', signal: controller.signal });
  await requestsMade(served, before + 1);
  controller.abort();
  await assert.rejects(counting, { name: 'AbortError' });
  served.release();
  assert.equal(await archive.count({ kind: 'texture' }), 50_000);
});

test('entries are iterated one at a time, reading the index as far as they go', async () => {
  const entries = Array.from({ length: 150_000 }, (_, i) => ({ namespace: 'vuz/portal', fileId: i, bytes: new Uint8Array(0) }));
  const bytes = buildArchive(entries);
  const served = rangeFetch(bytes);
  const archive = await openArchive(url, { fetch: served.fetch });
  const before = served.requests.length;
  const ids = [];
  for await (const e of archive.entries({ offset: 5000 })) {
    ids.push(e.fileId);
    if (ids.length === 3) break;
  }
  assert.deepEqual(ids, [5000, 5001, 5002]);
  // The index is 9 MB: a listing gathered whole would have asked for all of it.
  const asked = served.requests.slice(before).map((r) => r.range.match(/(\d+)-(\d+)/).slice(1).map(Number));
  assert.ok(asked.reduce((n, [first, last]) => n + last - first + 1, 0) <= 4 << 20, JSON.stringify(asked));
  assert.deepEqual((await archive.entries({ offset: 5000, limit: 3 })).map((e) => e.fileId), ids);
});
