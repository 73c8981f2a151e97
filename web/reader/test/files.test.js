// Archives on disk, as Node programs name them: by path or file: URL, read
// by position; a file that cannot be an archive named as the kdr command
// names it; and a path given in a page, which cannot read one.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, truncateSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { openArchive } from '../index.js';
import { buildArchive } from './support.js';

let dir;
before(() => {
  const scratch = process.env.KDR_JS_SCRATCH ?? tmpdir();
  mkdirSync(scratch, { recursive: true });
  dir = mkdtempSync(join(scratch, 'files-'));
});
after(() => rmSync(dir, { recursive: true, force: true }));

test('a file is opened by its path or file: URL and read by position, not whole', async () => {
  const path = join(dir, 'world.kdr');
  writeFileSync(path, buildArchive([{ namespace: 'vuz/portal', fileId: 7, bytes: new TextEncoder().encode('abc') }]));
  // Past the archive, 3 GiB of nothing (a sparse file): more than one read
  // of the whole file can take.
  const length = 3 * 2 ** 30;
  truncateSync(path, length);
  for (const source of [path, pathToFileURL(path), pathToFileURL(path).href]) {
    const archive = await openArchive(source);
    assert.equal(archive.name, path);
    assert.equal(archive.info().length, length);
    assert.equal(new TextDecoder().decode(await archive.get('vuz/portal', 7)), 'abc');
    await assert.rejects(archive.get('vuz/portal', 8), { kind: 'NotFound', message: `vuz/portal:0x00000008 not found in ${path}` });
    await archive.close();
    await assert.rejects(archive.get('vuz/portal', 7), { kind: 'Io', message: `${path}: vuz/portal:0x00000007: IO error: the archive is closed` });
  }
  const named = await openArchive(path, { name: 'world.kdr' });
  assert.equal(named.name, 'world.kdr');
  await named.close();
});

test('a file that cannot be an archive is named as the kdr command names it', async () => {
  const at = (name) => join(dir, name);
  writeFileSync(at('empty'), '');
  writeFileSync(at('one'), 'K');
  writeFileSync(at('short'), '0123456789');
  writeFileSync(at('junk'), 'not an archive at all, but long enough to hold a header');
  mkdirSync(at('folder'));
  let fifo = true;
  try {
    execFileSync('mkfifo', [at('fifo')]);
  } catch {
    fifo = false;  // no mkfifo here: that case is left out
  }
  const cases = [
    ['empty', 'Corruption', `${at('empty')} is empty, not a KDR archive`],
    ['one', 'Corruption', `${at('one')} is 1 byte, too short for a KDR archive`],
    ['short', 'Corruption', `${at('short')} is 10 bytes, too short for a KDR archive`],
    ['junk', 'Corruption', `${at('junk')}: Invalid magic for format: KDR`],
    ['folder', 'Io', `${at('folder')} is a directory, not a KDR archive file`, 'EISDIR'],
    ['missing', 'Io', `cannot open ${at('missing')}: no such file`, 'ENOENT'],
    ['missing/a.kdr', 'Io', `cannot open ${at('missing/a.kdr')}: no such file`, 'ENOENT'],
    ['junk/a.kdr', 'Io', `cannot open ${at('junk/a.kdr')}: a folder on its path is a file`, 'ENOTDIR'],
    // Refused without waiting for a writer, as opening it to read would.
    ...(fifo ? [['fifo', 'Io', `${at('fifo')} is a pipe or fifo, not a KDR archive file; save it to a file first`]] : []),
  ];
  for (const [name, kind, message, code] of cases)
    await assert.rejects(openArchive(at(name)), { name: 'KdrError', kind, message, ...(code ? { code } : {}) }, name);
});

test('a path given in a page is refused with what to pass instead; a URL relative to the page is fetched', () => {
  // A page, as near as Node comes: no process, and a location or none.
  const script = `
    Object.defineProperty(globalThis, 'process', { value: undefined, configurable: true });
    const { openArchive } = await import(${JSON.stringify(new URL('../index.js', import.meta.url).href)});
    const cases = [['world.kdr', null], ['C:\\\\archives\\\\world.kdr', 'https://host.example/app/'],
                   [new URL('file:///srv/world.kdr'), 'https://host.example/app/'], ['file:///srv/world.kdr', null],
                   ['world.kdr', 'https://host.example/app/']];
    const out = [];
    for (const [source, page] of cases) {
      globalThis.location = page ? { href: page } : undefined;
      const fetched = [];
      const fetch = async (url) => { fetched.push(String(url)); throw new TypeError('offline'); };
      out.push(await openArchive(source, { fetch }).then(() => 'opened', (e) => ({ name: e.name, message: e.message, fetched })));
    }
    console.log(JSON.stringify(out));
  `;
  const said = JSON.parse(execFileSync(process.execPath, ['--input-type=module', '-e', script], { encoding: 'utf8' }));
  const refused = (text) => ({
    name: 'TypeError',
    message: `openArchive: ${JSON.stringify(text)} is a file's path or file: URL, which a page cannot read; ` +
      'pass an http(s) URL, a File or Blob (from <input type="file"> or a drop), or the bytes as an ArrayBuffer or Uint8Array',
    fetched: [],
  });
  assert.deepEqual(said, [
    refused('world.kdr'),
    refused('C:\\archives\\world.kdr'),
    refused('file:///srv/world.kdr'),
    refused('file:///srv/world.kdr'),
    { name: 'KdrError', message: 'world.kdr: the request failed (offline)', fetched: ['world.kdr'] },
  ]);
});
