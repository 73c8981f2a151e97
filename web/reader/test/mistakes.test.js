// The same mistake gets the same answer from every front end: the table of
// mistakes the C++ toolkit keeps (kelvadorin/testing/mistakes/mistakes.json)
// names, for each, the archive mistake_fixtures wrote, what is asked of it,
// and what each front end answers. Here the JavaScript reader's column: the
// error's kind, and the sentence, with {archive} standing for how the reader
// names the archive (its path, or its URL on a local server).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { openArchive } from '../index.js';
import { startNginx, noNginx } from './support.js';

const repository = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
const tablePath = process.env.KDR_MISTAKES_TABLE ?? join(repository, 'kelvadorin', 'testing', 'mistakes', 'mistakes.json');
// The folder mistake_fixtures wrote the table's archives into.
const folder = process.env.KDR_MISTAKE_FIXTURES ?? null;
const skip = !folder
  ? 'KDR_MISTAKE_FIXTURES is not set: run through ctest -R js_reader, which writes the archives with mistake_fixtures'
  : !existsSync(tablePath) ? `${tablePath} is not there` : false;
const rows = skip ? [] : JSON.parse(readFileSync(tablePath, 'utf8')).rows.filter((r) => r.js !== null && r.js !== undefined);

let server = null;
before(async () => {
  if (skip || noNginx || !rows.some((r) => r.url)) return;
  const scratch = join(process.env.KDR_JS_SCRATCH ?? join(folder, '..', 'scratch'), `mistakes-${process.pid}`);
  mkdirSync(scratch, { recursive: true });
  server = await startNginx(folder, scratch);
});
after(() => server?.stop());

// What each operation asks of an opened archive.
const ops = {
  open: async () => {},
  list: (archive, row) => archive.entries({ namespace: row.namespace }),
  get: (archive, row) => archive.get(row.namespace, Number(row.id)),
  texture: (archive, row) => archive.texture(row.namespace, Number(row.id)),
};

test('the table of mistakes is there, with rows for the JavaScript reader', { skip }, () => {
  assert.ok(rows.length > 0, `no row of ${tablePath} has a js column`);
  for (const row of rows) assert.ok(Object.hasOwn(ops, row.op), `${row.name}: an operation the reader has no call for: ${row.op}`);
});

for (const row of rows) {
  test(`${row.name}: ${row.js}, as the other front ends answer it`, { skip: row.url ? noNginx : false }, async () => {
    // The source as a caller names it, which is how the reader names it.
    const source = row.url ? server.url(row.url) : join(folder, row.archive);
    const words = row.words.replaceAll('{archive}', source);
    const asked = (async () => {
      const archive = await openArchive(source);
      try {
        await ops[row.op](archive, row);
      } finally {
        await archive.close();
      }
    })();
    await assert.rejects(asked, (e) => {
      assert.equal(e?.name, 'KdrError', String(e?.stack ?? e));
      assert.equal(e.kind, row.js, e.message);
      assert.ok(e.message.includes(words), `"${e.message}" does not say "${words}"`);
      return true;
    });
  });
}
