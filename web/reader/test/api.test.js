// What the reader refuses of its callers, without any fixture: an empty
// archive (28 bytes, as the writer makes it) is enough.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openArchive } from '../index.js';
import { buildArchive, rangeFetch } from './support.js';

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
    // A file that cannot be an archive, named as the kdr command names it.
    [reply(416, { 'content-range': 'bytes */0' }), `${url} is empty, not a KDR archive`, 'Corruption'],
    [reply(206, { 'content-range': 'bytes 0-9/10' }, '0123456789'), `${url} is 10 bytes, too short for a KDR archive`, 'Corruption'],
    [reply(404), `${url}: not found (HTTP 404)`],
    [reply(403), `${url}: access denied (HTTP 403)`],
    [reply(503), `${url}: the server is unavailable (HTTP 503)`],
    [reply(418), `${url}: the server answered HTTP 418`],
    [() => Promise.reject(new TypeError('fetch failed')), `${url}: the request failed (fetch failed)`],
  ];
  for (const [fetch, message, kind = 'Io'] of cases) await assert.rejects(openArchive(url, { fetch }), { name: 'KdrError', kind, message });
  // What the reader's checks refuse is named for the archive, as kdr does.
  const junk = new TextEncoder().encode('not an archive, but long enough for a header');
  await assert.rejects(openArchive(url, { fetch: rangeFetch(junk).fetch }), { kind: 'InvalidMagic', message: `${url}: Invalid magic for format: KDR` });
});

test('bytes returned are the caller\'s own: changing them changes no later read', async () => {
  const bytes = buildArchive([{ namespace: 'vuz/portal', fileId: 7, bytes: new Uint8Array([0x61, 0x62, 0x63]) }]);
  for (const source of [bytes, new Blob([bytes])]) {
    const archive = await openArchive(source);
    const first = await archive.get('vuz/portal', 7);
    first.fill(0);
    assert.deepEqual([...(await archive.get('vuz/portal', 7))], [0x61, 0x62, 0x63]);
  }
  assert.deepEqual([...bytes.subarray(24, 27)], [0x61, 0x62, 0x63]);
});

test('an archive shows its calls and nothing of what it holds', async () => {
  const bytes = buildArchive([{ namespace: 'vuz/portal', fileId: 7, bytes: new Uint8Array([1]) }]);
  const url = 'https://host.example/world.kdr';
  for (const archive of [await openArchive(bytes), await openArchive(new Blob([bytes])), await openArchive(url, { fetch: rangeFetch(bytes).fetch })]) {
    assert.deepEqual(Reflect.ownKeys(archive), []);
    assert.equal(archive.name, archive.info().name);
  }
});
