// The reader against what the C++ toolkit reads from the same archives: the
// sample world as kdr converts it, pictures of every format and every
// refusal, broken integrity manifests, the damaged archives of the C++
// reader's tests and a 1,000,000-entry archive; each from bytes in memory,
// from a Blob and from its path.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, statSync } from 'node:fs';
import { basename, join } from 'node:path';
import { openArchive } from '../index.js';
import { fixtures, noFixtures, expected, compareArchive } from './support.js';

// Each source, and what opening a file that fails says: the library's text
// for bytes, the kdr command's for a file it names.
const sources = {
  bytes: { open: (path) => new Uint8Array(readFileSync(path)), refusal: (want) => want.open },
  Blob: { open: (path) => new Blob([readFileSync(path)]), refusal: (want) => want.open },
  path: {
    open: (path) => path,
    refusal: (want, name, path) => {
      const length = statSync(path).size;
      return length < 24 ? `${name} is ${length} bytes, too short for a KDR archive` : `${name}: ${want.open}`;
    },
  },
};

for (const want of noFixtures ? [] : expected().archives) {
  for (const [sourceName, source] of Object.entries(sources)) {
    test(`${want.file} from ${sourceName} reads as the C++ toolkit reads it`, async () => {
      const path = join(fixtures, want.file);
      const name = basename(want.file);
      let archive;
      try {
        archive = await openArchive(source.open(path), { name });
      } catch (e) {
        assert.equal(e.name, 'KdrError', e.stack);
        assert.equal(e.message, source.refusal(want, name, path));
        return;
      }
      try {
        assert.equal('opened', want.open);
        await compareArchive(archive, want);
      } finally {
        await archive.close();
      }
    });
  }
}

test('the fixtures are there', { skip: noFixtures }, () => {
  const files = expected().archives.map((a) => a.file);
  // Each family the conformance is about, so that a fixture program that
  // wrote less is noticed rather than passed.
  for (const file of ['world-full.kdr', 'world-micro.kdr', 'pictures.kdr', 'manifest-tampered.kdr', 'large.kdr', 'damaged/open-bad-magic.kdr', 'damaged/read-not-a-frame.kdr'])
    assert.ok(files.includes(file), file);
});

test('a slice of a large entry streams through the manifest check and equals the bytes get() gives', { skip: noFixtures }, async () => {
  const whole = await openArchive(readFileSync(join(fixtures, 'big-entries.kdr')), { name: 'big-entries.kdr' });
  for (const id of [0x0a000001, 0x0a000002]) {
    const all = await whole.get('vuz/portal', id);
    const { bytes, total } = await whole.slice('vuz/portal', id, 1000, 5096);
    assert.equal(total, all.length);
    assert.deepEqual(bytes, all.slice(1000, 5096));
    assert.deepEqual((await whole.slice('vuz/portal', id, all.length - 10)).bytes, all.slice(all.length - 10));
  }
  const tampered = await openArchive(readFileSync(join(fixtures, 'big-entries-tampered.kdr')), { name: 'big-entries-tampered.kdr' });
  const refusal = await tampered.get('vuz/portal', 0x0a000002).then(() => null, (e) => e);
  assert.ok(refusal && refusal.kind === 'Corruption', String(refusal));
  await assert.rejects(tampered.slice('vuz/portal', 0x0a000002, 0, 16), { kind: 'Corruption', message: refusal.message });
});
