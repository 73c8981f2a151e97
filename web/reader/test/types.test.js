// The package's declarations (types/) are what tsc makes of the sources'
// JSDoc, so that they cannot drift from the code: tsc checks the sources,
// writes the declarations afresh and they must equal the ones checked in;
// and a TypeScript program using the package as a project would is held to
// them, misuse included.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

const reader = join(dirname(fileURLToPath(import.meta.url)), '..');
const tsc = join(reader, 'node_modules', 'typescript', 'bin', 'tsc');
const skip = existsSync(tsc) ? false : 'typescript is not installed: npm ci in web/reader installs it';
const scratch = mkdtempSync(join(tmpdir(), 'kdr-reader-types-'));
after(() => rmSync(scratch, { recursive: true, force: true }));

const run = (args) => {
  try {
    return execFileSync(process.execPath, [tsc, ...args], { cwd: reader, encoding: 'utf8', stdio: 'pipe' });
  } catch (e) {
    assert.fail(`tsc ${args.join(' ')}:\n${e.stdout}${e.stderr}`);
  }
};

const filesUnder = (dir) =>
  readdirSync(dir, { recursive: true, withFileTypes: true }).filter((d) => d.isFile()).map((d) => relative(dir, join(d.parentPath ?? d.path, d.name))).sort();

test('types/ is what tsc writes from the sources, which it checks', { skip }, () => {
  const fresh = join(scratch, 'types');
  run(['-p', 'tsconfig.json', '--outDir', fresh]);
  const checkedIn = join(reader, 'types');
  assert.deepEqual(filesUnder(checkedIn), filesUnder(fresh), 'the declaration files (npm run types writes them)');
  for (const file of filesUnder(fresh))
    assert.equal(readFileSync(join(checkedIn, file), 'utf8'), readFileSync(join(fresh, file), 'utf8'), `types/${file} is stale: npm run types writes it`);
});

test('a TypeScript program is held to the declarations', { skip }, () => {
  const program = join(scratch, 'use.ts');
  writeFileSync(program, `
import { openArchive, KdrError, DEFAULT_MAX_PIXELS, type Entry, type ErrorCode, type Picture, type VerifyResult } from 'kelvadorin-reader';

const archive = await openArchive('world.kdr', { name: 'world.kdr', signal: AbortSignal.timeout(1000) });
const entries: Entry[] = await archive.entries({ namespace: 'vuz/portal', kind: 'texture', limit: 5 });
for await (const e of archive.entries()) e.fileId.toFixed();
const largest: Entry[] = await archive.entries({ kind: ['texture', 0x05], id: '06F', order: '-size', offset: 100, limit: 100 });
const total: number = await archive.count({ kind: 'texture,surface-texture', id: '0x06F' });
console.log(largest.length, total);
const picture: Picture = await archive.texture('vuz/portal', entries[0].fileId, { maxPixels: DEFAULT_MAX_PIXELS });
new ImageData(picture.rgba, picture.width, picture.height);
const checked: VerifyResult = await archive.verify('vuz/portal', 0x06000001);
const ok: boolean | null = checked.ok;
try {
  await archive.get('vuz/portal', 0x06000001);
} catch (e) {
  if (e instanceof KdrError) {
    const kind: ErrorCode = e.kind;
    console.log(kind, e.variant, e.reason, ok);
  }
}
// @ts-expect-error a file id is a number
await archive.get('vuz/portal', '0x06000001');
// @ts-expect-error an error code is one of the toolkit's
const wrong: ErrorCode = 'BinRead';
// @ts-expect-error ok may be null: nothing checked
const always: boolean = checked.ok;
// @ts-expect-error an order is index, size or -size
await archive.entries({ order: 'largest' });
// @ts-expect-error the budget is a number of pixels
await archive.texture('vuz/portal', 1, { maxPixels: '8192x8192' });
console.log(wrong, always);
`);
  writeFileSync(join(scratch, 'tsconfig.json'), JSON.stringify({
    compilerOptions: {
      target: 'es2022', module: 'es2022', moduleResolution: 'bundler', strict: true, noEmit: true, skipLibCheck: false,
      lib: ['es2023', 'dom', 'dom.iterable'], types: ['node'], typeRoots: [join(reader, 'node_modules', '@types')],
      paths: { 'kelvadorin-reader': [join(reader, 'types', 'index.d.ts')] },
    },
    files: [program],
  }));
  run(['-p', join(scratch, 'tsconfig.json')]);
});
