// The reader against what the C++ toolkit reads from the same archives: the
// sample world as kdr converts it, pictures of every format and every
// refusal, broken integrity manifests, the damaged archives of the C++
// reader's tests and a 1,000,000-entry archive; each from bytes in memory
// and from a Blob.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import { openArchive } from '../index.js';
import { fixtures, noFixtures, expected, compareArchive } from './support.js';

const sources = {
  bytes: (buffer) => new Uint8Array(buffer),
  Blob: (buffer) => new Blob([buffer]),
};

for (const want of noFixtures ? [] : expected().archives) {
  for (const [sourceName, make] of Object.entries(sources)) {
    test(`${want.file} from ${sourceName} reads as the C++ toolkit reads it`, async () => {
      const buffer = readFileSync(join(fixtures, want.file));
      const name = basename(want.file);
      let archive;
      try {
        archive = await openArchive(make(buffer), { name });
      } catch (e) {
        assert.equal(e.name, 'KdrError', e.stack);
        assert.equal(e.message, want.open);
        return;
      }
      assert.equal('opened', want.open);
      await compareArchive(archive, want);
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
