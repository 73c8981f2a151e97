// The reader over HTTP against nginx on loopback: few requests, the same
// bytes and pictures as the C++ toolkit reads, a file replaced while it is
// read, and a server that ignores Range.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, statSync, utimesSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { openArchive } from '../index.js';
import { fixtures, noFixtures, archiveOf, hashOf, compareArchive, startNginx, noNginx } from './support.js';

const skip = noFixtures || noNginx;
let nginx;

before(async () => {
  if (skip) return;
  const scratch = join(process.env.KDR_JS_SCRATCH ?? join(fixtures, '..', 'scratch'), `nginx-${process.pid}`);
  mkdirSync(scratch, { recursive: true });
  writeFileSync(join(fixtures, 'index.html'), '<!doctype html><title>not an archive</title>\n');
  nginx = await startNginx(fixtures, scratch);
});
after(() => nginx?.stop());

test('a cold open and one texture take at most 3 requests when the index is at most 8 MiB', { skip }, async () => {
  const want = archiveOf('world-full.kdr');
  assert.ok(want.info.length - (want.info.indexOffset - want.info.metadataSize) <= 8 << 20);
  const shown = want.pictures.find((p) => p.width);
  await nginx.takeRequests();
  const archive = await openArchive(nginx.url('world-full.kdr'), { name: 'world-full.kdr' });
  const p = await archive.texture(shown.namespace, shown.fileId);
  const requests = await nginx.takeRequests();
  assert.ok(requests.length <= 3, JSON.stringify(requests));
  assert.ok(requests.every((r) => r.status === 206), JSON.stringify(requests));
  assert.deepEqual({ width: p.width, height: p.height, pixels: await hashOf(p.rgba) }, { width: shown.width, height: shown.height, pixels: shown.pixels });
});

for (const file of ['world-full.kdr', 'pictures.kdr', 'manifest-tampered.kdr', 'damaged/read-size-above-frame.kdr']) {
  test(`${file} by URL reads as the C++ toolkit reads it`, { skip }, async () => {
    await compareArchive(await openArchive(nginx.url(file), { name: file.split('/').pop() }), archiveOf(file));
  });
}

test('an index over 8 MiB is searched in pages, each fetched once', { skip }, async () => {
  const want = archiveOf('large.kdr');
  assert.ok(want.info.entryCount * 60 > 8 << 20);
  await nginx.takeRequests();
  const archive = await openArchive(nginx.url('large.kdr'), { name: 'large.kdr' });
  const opened = await nginx.takeRequests();
  // The head holds the metadata of this archive (its payloads are empty).
  assert.equal(opened.length, 1, JSON.stringify(opened));
  await compareArchive(archive, want);
  const entry = await archive.entry('vuz/portal', 777_777);
  await nginx.takeRequests();
  assert.deepEqual(await archive.entry('vuz/portal', 777_777), entry);
  assert.deepEqual(await nginx.takeRequests(), []);
  for (const r of opened) assert.ok(r.sent <= 256 * 1024, JSON.stringify(r));
});

test('a checked entry of a million takes at most 4 requests and 640 KiB', { skip }, async () => {
  const want = archiveOf('cells-million.kdr');
  // One of the large namespace and one of a small namespace after it.
  for (const picked of want.lookups.slice(-2)) {
    assert.ok(picked.hash, JSON.stringify(picked));
    await nginx.takeRequests();
    const archive = await openArchive(nginx.url('cells-million.kdr'), { name: 'cells-million.kdr' });
    const bytes = await archive.get(picked.namespace, picked.fileId);
    const requests = await nginx.takeRequests();
    assert.equal(await hashOf(bytes), picked.hash);
    assert.ok(requests.length <= 4, `${picked.namespace}: ${JSON.stringify(requests)}`);
    assert.ok(requests.reduce((sum, r) => sum + r.sent, 0) <= 640 * 1024, JSON.stringify(requests));
  }
});

test('lookups made at the same time fetch each page once', { skip }, async () => {
  const archive = await openArchive(nginx.url('large.kdr'), { name: 'large.kdr' });
  await nginx.takeRequests();
  const ids = Array.from({ length: 20 }, (_, i) => 400_000 + 7 * i);
  const found = await Promise.all(ids.map((id) => archive.entry('vuz/portal', id)));
  assert.deepEqual(found.map((e) => e.fileId), ids);
  const ranges = (await nginx.takeRequests()).map((r) => r.range);
  assert.deepEqual(ranges, [...new Set(ranges)]);
});

test('a file replaced on the server while it is read fails instead of mixing versions', { skip }, async () => {
  const served = join(fixtures, 'replaced.kdr');
  const original = readFileSync(join(fixtures, 'world-full.kdr'));
  const want = archiveOf('world-full.kdr');
  // The first entry past the head, far from the index, so that reading it takes a request.
  const late = want.slices[0].entries.filter((e) => e.offset >= 256 * 1024 && e.hash).sort((a, b) => a.offset - b.offset)[0];
  const replacements = {
    // Only the validator tells this one apart: same length, other bytes where the entry is.
    'the same length': () => {
      const changed = Buffer.from(original);
      for (let i = 0; i < late.compSize; ++i) changed[late.offset + i] ^= 0x5a;
      return changed;
    },
    'a shorter file': () => readFileSync(join(fixtures, 'world-micro.kdr')),
  };
  let round = 0;
  for (const [what, bytes] of Object.entries(replacements)) {
    writeFileSync(served, original);
    const archive = await openArchive(nginx.url('replaced.kdr'), { name: 'replaced.kdr' });
    writeFileSync(served, bytes());
    const later = new Date(statSync(served).mtimeMs + 5000 * ++round);
    utimesSync(served, later, later);
    await assert.rejects(archive.get(late.namespace, late.fileId), {
      name: 'KdrError',
      kind: 'Io',
      message: `replaced.kdr: ${late.namespace}:0x${late.fileId.toString(16).toUpperCase().padStart(8, '0')}: IO error: ${nginx.url('replaced.kdr')} changed on the server while it was being read`,
    }, what);
  }
});

test('a server that ignores Range is refused after a small first part', { skip }, async () => {
  const size = statSync(join(fixtures, 'large.kdr')).size;
  await nginx.takeRequests();
  await assert.rejects(openArchive(nginx.url('norange/large.kdr')), {
    name: 'KdrError',
    message: `${nginx.url('norange/large.kdr')}: the server does not support range requests`,
  });
  const [request] = await nginx.takeRequests();
  assert.equal(request.status, 200);
  assert.ok(request.sent < size / 4, `${request.sent} of ${size} bytes sent`);
});

test('a page or a missing file in place of the archive is named as such', { skip }, async () => {
  const page = statSync(join(fixtures, 'index.html')).size;
  const cases = [
    ['norange/index.html', (url) => `${url}: the server answered 200 with a ${page}-byte text/html page instead of bytes 0-262143: is the URL right?`],
    ['no-such.kdr', (url) => `${url}: not found (HTTP 404)`],
  ];
  for (const [name, message] of cases) {
    const url = nginx.url(name);
    await assert.rejects(openArchive(url), { name: 'KdrError', message: message(url) });
  }
});
