// The JavaScript example of the repository's README, run as printed in a
// folder laid out as it says, with the sample world as world.kdr.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { fixtures, noFixtures } from './support.js';

const reader = join(dirname(fileURLToPath(import.meta.url)), '..');

test('the README example runs as printed', { skip: noFixtures }, () => {
  const readme = readFileSync(join(reader, '..', '..', 'README.md'), 'utf8');
  const section = readme.split('\n## ').find((s) => s.startsWith('Reading archives from JavaScript'));
  const example = /```js\n([\s\S]*?)```/.exec(section)?.[1];
  assert.ok(example, 'no js block in the README section');
  const work = join(process.env.KDR_JS_SCRATCH ?? join(fixtures, '..', 'scratch'), `readme-${process.pid}`);
  rmSync(work, { recursive: true, force: true });
  mkdirSync(join(work, 'node_modules'), { recursive: true });
  symlinkSync(reader, join(work, 'node_modules', 'kelvadorin-reader'));
  copyFileSync(join(fixtures, 'world-full.kdr'), join(work, 'world.kdr'));
  writeFileSync(join(work, 'example.mjs'), example);
  const printed = execFileSync(process.execPath, ['example.mjs'], { cwd: work, encoding: 'utf8' });
  assert.match(printed, /listed: true,\s+ok: true/);
  assert.match(printed, /Unsupported texture 0x06000001: format 41 \(P8\) is paletted/);
});
