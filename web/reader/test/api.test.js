// What the reader refuses of its callers, without any fixture: an empty
// archive (28 bytes, as the writer makes it) is enough.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openArchive } from '../index.js';
import { buildArchive, rangeFetch, zstdFrame, textureHeader } from './support.js';

const EMPTY = new Uint8Array([0x4b, 0x44, 0x52, 0, 2, 0, 0, 0, 0, 0, 0, 0, 28, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0]);

test('file ids outside 0 to 0xFFFFFFFF are refused, not wrapped onto another entry', async () => {
  const archive = await openArchive(buildArchive([{ namespace: 'vuz/portal', fileId: 0xffffffff, bytes: new Uint8Array([1]) }]));
  const cases = [[-1, '-1'], [2 ** 32, '0x100000000'], [2 ** 53, '0x20000000000000'], [1.5, '1.5'], ['6000001', '6000001'], [NaN, 'NaN'], [undefined, 'undefined']];
  for (const [id, shown] of cases)
    for (const call of ['entry', 'position', 'get', 'slice', 'texture', 'verify'])
      await assert.rejects(archive[call]('vuz/portal', id), { name: 'KdrError', kind: 'InvalidArgument', message: `file id ${shown} is not a 32-bit number (0 to 0xFFFFFFFF)` }, `${call}(${id})`);
  assert.deepEqual([...(await archive.get('vuz/portal', 0xffffffff))], [1]);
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
  await assert.rejects(openArchive(url, { fetch: rangeFetch(junk).fetch }), { kind: 'Corruption', variant: 'InvalidMagic', message: `${url}: Invalid magic for format: KDR` });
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

// One entry in each of the three namespaces the tools write.
const three = () => buildArchive([
  { namespace: 'kelvadorin/core', fileId: 1, bytes: new Uint8Array([1]) },
  { namespace: 'vuz/cell', fileId: 0x0101fffe, bytes: new Uint8Array([2]) },
  { namespace: 'vuz/portal', fileId: 0x06000001, bytes: new Uint8Array([3]) },
]);

// Every call that names a namespace, with a key in it where it takes one.
const namingCalls = {
  'entry()': (a, ns) => a.entry(ns, 0x06000001),
  'position()': (a, ns) => a.position(ns, 0x06000001),
  'get()': (a, ns) => a.get(ns, 0x06000001),
  'slice()': (a, ns) => a.slice(ns, 0x06000001, 0, 1),
  'texture()': (a, ns) => a.texture(ns, 0x06000001),
  'verify()': (a, ns) => a.verify(ns, 0x06000001),
  'entries()': (a, ns) => a.entries({ namespace: ns }),
  'entries() by kind': (a, ns) => a.entries({ namespace: ns, kind: 'texture' }),
  'for await of entries()': async (a, ns) => {
    for await (const e of a.entries({ namespace: ns })) return e;
  },
  'count()': (a, ns) => a.count({ namespace: ns }),
};

test('a namespace the archive does not hold is NotFound, naming what it holds, from every call; a bad label stays InvalidNamespace', async () => {
  const cases = [
    [three(), { name: 'world.kdr' }, 'vuz/portl', 'NotFound', "namespace 'vuz/portl' is not in world.kdr; it holds kelvadorin/core, vuz/cell, vuz/portal"],
    [three(), {}, 'vuz/portl', 'NotFound', "namespace 'vuz/portl' is not in the archive; it holds kelvadorin/core, vuz/cell, vuz/portal"],
    [EMPTY, { name: 'empty.kdr' }, 'vuz/portal', 'NotFound', "namespace 'vuz/portal' is not in empty.kdr; it holds no namespace"],
    [three(), {}, '', 'InvalidNamespace', 'Invalid namespace: namespace label cannot be empty'],
    [three(), {}, 'x'.repeat(33), 'InvalidNamespace', `Invalid namespace: namespace label '${'x'.repeat(33)}' exceeds 32 bytes`],
  ];
  for (const [bytes, options, ns, kind, message] of cases) {
    const archive = await openArchive(bytes, options);
    for (const [name, call] of Object.entries(namingCalls))
      await assert.rejects(Promise.resolve(call(archive, ns)), { name: 'KdrError', kind, message }, `${name} of ${JSON.stringify(ns)}`);
  }
  // A namespace it holds, without the id, is the id's mistake.
  await assert.rejects((await openArchive(three())).get('vuz/cell', 0x06000001), { kind: 'NotFound', message: 'vuz/cell:0x06000001 not found in the archive' });
});

test('kinds are the toolkit\'s error codes; the library\'s variant names stay in variant', async () => {
  const archive = (edit, entries = [{ namespace: 'vuz/portal', fileId: 0x06000001, bytes: new Uint8Array(8) }]) => {
    const bytes = buildArchive(entries);
    edit?.(bytes, new DataView(bytes.buffer));
    return bytes;
  };
  const cases = [
    ['bad magic', openArchive(archive((b) => (b[0] = 0x58))), 'Corruption', 'InvalidMagic'],
    ['version 1', openArchive(archive((b, v) => v.setUint32(4, 1, true))), 'Corruption', 'UnsupportedVersion'],
    ['metadata of 2 bytes', openArchive(archive((b, v) => { v.setUint32(8, 0, true); v.setUint32(20, 2, true); })), 'Corruption', 'BinRead'],
    ['a compressed payload that is no frame', openArchive(archive(null, [{ namespace: 'vuz/portal', fileId: 1, bytes: new Uint8Array(8), size: 8, compressed: true }]))
      .then((a) => a.get('vuz/portal', 1)), 'Corruption', 'DecompressionFailed'],
    ['a texture record cut short', openArchive(archive()).then((a) => a.texture('vuz/portal', 0x06000001)), 'Corruption', 'BinRead'],
    ['a payload past the end of the file', openArchive(archive((b, v) => v.setBigUint64(b.length - 60 + 40, 1n << 40n, true)))
      .then((a) => a.get('vuz/portal', 0x06000001)), 'Corruption', 'Corruption'],
    ['a missing id', openArchive(archive()).then((a) => a.get('vuz/portal', 2)), 'NotFound', 'NotFound'],
    ['a picture of no texture', openArchive(archive(null, [{ namespace: 'vuz/portal', fileId: 0x01000001, bytes: new Uint8Array(8) }]))
      .then((a) => a.texture('vuz/portal', 0x01000001)), 'Unsupported', 'Unsupported'],
  ];
  for (const [name, promise, kind, variant] of cases) await assert.rejects(promise, { name: 'KdrError', kind, variant }, name);
});

test('a picture larger than the pixel budget is refused from its header, before its data is decoded', async () => {
  const DXT1 = 0x31545844, A8R8G8B8 = 21;
  // 32768 x 16380 in DXT1: 268 MB of zero data stored in 8 KB, 2.1 GB of pixels.
  const giant = (id) => {
    const length = (32768 / 4) * (16380 / 4) * 8;
    return { bytes: zstdFrame(textureHeader({ id, width: 32768, height: 16380, format: DXT1, length }), length), size: 24 + length, compressed: true };
  };
  // A header that claims the size with no data behind it, stored raw.
  const claim = (id, width, height) => ({ bytes: textureHeader({ id, width, height, format: DXT1, length: 0 }) });
  const fourByFour = () => {
    const t = new Uint8Array(24 + 64);
    t.set(textureHeader({ id: 0x06000004, width: 4, height: 4, format: A8R8G8B8, length: 64 }));
    return { bytes: t };
  };
  const surface = new Uint8Array(17);
  new DataView(surface.buffer).setUint32(9, 1, true);
  new DataView(surface.buffer).setUint32(13, 0x06000001, true);
  const archive = await openArchive(buildArchive([
    { namespace: 'vuz/portal', fileId: 0x05000001, bytes: surface },
    { namespace: 'vuz/portal', fileId: 0x06000001, ...giant(0x06000001) },
    { namespace: 'vuz/portal', fileId: 0x06000002, ...claim(0x06000002, 0xffffffff, 0xffffffff) },
    { namespace: 'vuz/portal', fileId: 0x06000003, ...claim(0x06000003, 8193, 8192) },
    { namespace: 'vuz/portal', fileId: 0x06000004, ...fourByFour() },
  ]), { name: 'big.kdr' });
  const refused = (key, w, h, most = 67108864) => ({ name: 'KdrError', kind: 'TooLarge', message: `the picture of ${key} would be ${w} x ${h} pixels, more than the ${most} allowed` });
  const cases = [
    [0x06000001, undefined, refused('vuz/portal:0x06000001', 32768, 16380)],
    // A surface texture is named as asked, with the size of the texture it draws.
    [0x05000001, undefined, refused('vuz/portal:0x05000001', 32768, 16380)],
    [0x06000002, undefined, refused('vuz/portal:0x06000002', 4294967295, 4294967295)],
    [0x06000003, undefined, refused('vuz/portal:0x06000003', 8193, 8192)],
    [0x06000004, { maxPixels: 15 }, refused('vuz/portal:0x06000004', 4, 4, 15)],
    [0x06000004, { maxPixels: 16 }, null],
    [0x06000004, {}, null],
    // Within a budget lifted this far, the claim meets the data it lacks.
    [0x06000003, { maxPixels: Infinity }, { kind: 'Unsupported', reason: 'data too short' }],
  ];
  for (const [id, options, want] of cases) {
    const drawing = archive.texture('vuz/portal', id, options);
    if (want) await assert.rejects(drawing, want, `${id.toString(16)} ${JSON.stringify(options)}`);
    else assert.equal((await drawing).rgba.length, 64);
  }
  for (const maxPixels of [-1, 1.5, NaN, '100'])
    await assert.rejects(archive.texture('vuz/portal', 0x06000004, { maxPixels }), { kind: 'InvalidArgument' }, String(maxPixels));
});

test('verify() of an entry no manifest lists says nothing was checked', async () => {
  const archive = await openArchive(buildArchive([{ namespace: 'vuz/portal', fileId: 7, bytes: new Uint8Array([0x61]) }]));
  const result = await archive.verify('vuz/portal', 7);
  assert.equal(result.listed, false);
  assert.equal(result.ok, null);
  assert.equal(result.expected, null);
});
