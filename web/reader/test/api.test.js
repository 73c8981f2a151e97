// What the reader refuses of its callers, without any fixture: an empty
// archive (28 bytes, as the writer makes it) is enough.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openArchive } from '../index.js';

const EMPTY = new Uint8Array([0x4b, 0x44, 0x52, 0, 2, 0, 0, 0, 0, 0, 0, 0, 28, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0]);

test('file ids outside 0 to 0xFFFFFFFF are refused, not wrapped onto another entry', async () => {
  const archive = await openArchive(EMPTY);
  for (const id of [-1, 2 ** 32, 1.5, '6000001', NaN])
    for (const call of ['entry', 'get', 'texture', 'verify']) await assert.rejects(archive[call]('vuz/portal', id), RangeError, `${call}(${id})`);
  await assert.rejects(archive.get('vuz/portal', 0xffffffff), { name: 'KdrError', message: 'vuz/portal:0xFFFFFFFF not found in the archive' });
});

test('sources other than a URL, a Blob or bytes are refused', async () => {
  for (const source of [undefined, 42, {}, [1, 2, 3]]) await assert.rejects(openArchive(source), TypeError);
});

test('what a server answers in place of the head of the file is named as the C++ reader names it', async () => {
  const url = 'https://host.example/world.kdr';
  const reply = (status, headers = {}, body = 'x') => () => Promise.resolve(new Response(body, { status, headers }));
  const cases = [
    [reply(200, { 'content-type': 'text/html', 'content-length': '9' }), `${url}: the server answered 200 with a 9-byte text/html page instead of bytes 0-262143: is the URL right?`],
    [reply(200, { 'content-type': 'application/octet-stream' }), `${url}: the server does not support range requests`],
    [reply(206, { 'content-range': 'bytes 0-0/*' }), `${url}: the server did not state the file's length`],
    [reply(206, { 'content-range': 'bytes 5-5/100' }), `${url}: the server answered with another range`],
    [reply(206, { 'content-range': 'bytes 0-0/1', 'content-encoding': 'gzip' }), `${url}: the server sent the bytes with Content-Encoding gzip, though kdr asked for them as they are (Accept-Encoding: identity)`],
    [reply(206, { 'content-range': 'bytes 0-1/2' }), `${url}: the server's answer ended after 1 of 2 bytes`],
    [reply(416, { 'content-range': 'bytes */5' }), `${url}: the server refused the range bytes=0-`],
    [reply(404), `${url}: not found (HTTP 404)`],
    [reply(403), `${url}: access denied (HTTP 403)`],
    [reply(503), `${url}: the server is unavailable (HTTP 503)`],
    [reply(418), `${url}: the server answered HTTP 418`],
    [() => Promise.reject(new TypeError('fetch failed')), `${url}: the request failed (fetch failed)`],
  ];
  for (const [fetch, message] of cases) await assert.rejects(openArchive(url, { fetch }), { name: 'KdrError', kind: 'Io', message });
  // An empty file, as a server says it: opened, then too short for a header.
  await assert.rejects(openArchive(url, { fetch: reply(416, { 'content-range': 'bytes */0' }) }), { message: 'IO error: failed to fill whole buffer' });
});

test('bytes returned are the caller\'s own: changing them changes no later read', async () => {
  // One raw entry "abc" in vuz/portal: header, payload, metadata (one span), index.
  const ns = new TextEncoder().encode('vuz/portal');
  const bytes = new Uint8Array(24 + 3 + 44 + 60);
  const v = new DataView(bytes.buffer);
  bytes.set([0x4b, 0x44, 0x52, 0]);
  v.setUint32(4, 2, true);
  v.setUint32(8, 1, true);
  v.setBigUint64(12, 71n, true);
  v.setUint32(20, 44, true);
  bytes.set([0x61, 0x62, 0x63], 24);
  v.setUint32(27, 1, true);
  bytes.set(ns, 31);
  v.setUint32(63 + 4, 1, true);  // the span: start 0, 1 entry
  bytes.set(ns, 71);
  v.setUint32(103, 7, true);  // file id
  v.setBigUint64(111, 24n, true);  // offset
  v.setUint32(119, 3, true);
  v.setUint32(123, 3, true);
  for (const source of [bytes, new Blob([bytes])]) {
    const archive = await openArchive(source);
    const first = await archive.get('vuz/portal', 7);
    first.fill(0);
    assert.deepEqual([...(await archive.get('vuz/portal', 7))], [0x61, 0x62, 0x63]);
  }
  assert.deepEqual([...bytes.subarray(24, 27)], [0x61, 0x62, 0x63]);
});
