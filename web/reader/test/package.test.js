// The package as another project gets it: the tarball npm pack makes,
// installed in a fresh project with npm install, offline. npm would fetch
// the two dependencies from the registry; here their installed copies are
// packed too and the three tarballs installed together, so that nothing is
// downloaded. In that project the JavaScript examples of the repository's
// README and of the package's run as printed, beside the sample world as
// world.kdr.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { delimiter, dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { fixtures, noFixtures } from './support.js';

const reader = join(dirname(fileURLToPath(import.meta.url)), '..');
const repository = join(reader, '..', '..');
const hasNpm = (process.env.PATH ?? '').split(delimiter).some((d) => d && existsSync(join(d, 'npm')));
const skip = noFixtures || (hasNpm ? false : 'npm is not installed (scripts/install-deps.sh installs it)');

// The js blocks of a Markdown text.
const jsBlocks = (text) => [...text.matchAll(/```js\n([\s\S]*?)```/g)].map((m) => m[1]);

let project;

before(() => {
  if (skip) return;
  const work = join(process.env.KDR_JS_SCRATCH ?? join(fixtures, '..', 'scratch'), `package-${process.pid}`);
  rmSync(work, { recursive: true, force: true });
  const tarballs = join(work, 'tarballs');
  project = join(work, 'project');
  mkdirSync(tarballs, { recursive: true });
  mkdirSync(project);
  // npm as a fresh machine runs it: an empty cache (so that --offline
  // fails rather than finds a package fetched earlier), no user settings,
  // and none of the npm_* variables an enclosing npm run would pass down.
  writeFileSync(join(work, 'npmrc'), '');
  const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !/^npm_/i.test(k)));
  const npm = (args, cwd) =>
    execFileSync('npm', [...args, '--offline', '--no-audit', '--no-fund', '--ignore-scripts', '--no-update-notifier',
      '--loglevel=error', `--cache=${join(work, 'cache')}`, `--userconfig=${join(work, 'npmrc')}`], { cwd, env, encoding: 'utf8' });
  npm(['pack', '--pack-destination', tarballs, '.', './node_modules/fzstd', './node_modules/hash-wasm'], reader);
  writeFileSync(join(project, 'package.json'), JSON.stringify({ name: 'fresh-project', private: true }));
  npm(['install', ...readdirSync(tarballs).map((f) => join(tarballs, f))], project);
  copyFileSync(join(fixtures, 'world-full.kdr'), join(project, 'world.kdr'));
});

test('npm pack gives a tarball that npm installs in a fresh project, with the project\'s license', { skip }, () => {
  const installed = join(project, 'node_modules', 'kelvadorin-reader');
  assert.equal(JSON.parse(readFileSync(join(installed, 'package.json'), 'utf8')).license, 'MIT');
  assert.equal(readFileSync(join(installed, 'LICENSE'), 'utf8'), readFileSync(join(repository, 'LICENSE'), 'utf8'));
  assert.ok(!existsSync(join(installed, 'test')), 'the tests are not part of the package');
});

test('the README examples run as printed where the package was installed', { skip }, () => {
  const readme = readFileSync(join(repository, 'README.md'), 'utf8');
  const section = readme.split('\n## ').find((s) => s.startsWith('Reading archives from JavaScript'));
  const examples = [
    ...jsBlocks(section).map((code, i) => [`README.md, JavaScript section, block ${i + 1}`, code]),
    ...jsBlocks(readFileSync(join(reader, 'README.md'), 'utf8')).map((code, i) => [`web/reader/README.md, block ${i + 1}`, code]),
  ];
  assert.ok(examples.length > 1, 'no js block in the READMEs');
  const printed = examples.map(([where, code], i) => {
    writeFileSync(join(project, `example-${i}.mjs`), code);
    try {
      return execFileSync(process.execPath, [`example-${i}.mjs`], { cwd: project, encoding: 'utf8', stdio: 'pipe' });
    } catch (e) {
      assert.fail(`${where} failed:\n${e.stderr}`);
    }
  });
  // The repository's example shows a checked entry and a paletted texture refused.
  assert.match(printed[0], /listed: true,\s+ok: true/);
  assert.match(printed[0], /Unsupported texture 0x06000001: format 41 \(P8\) is paletted/);
  assert.ok(printed.some((p) => p.trim() === 'AbortError'), 'the abort example prints AbortError');
});
