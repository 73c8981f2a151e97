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
