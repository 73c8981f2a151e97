// What the reader's Node tests share: the fixtures the C++ toolkit wrote,
// hashing as the toolkit hashes, small archives made here, a fetch that
// serves one from memory, and nginx on loopback as a static host.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { xxhash3 } from 'hash-wasm';

// The folder of fixtures and expected.json, or null when the tests run
// outside the CTest driver that writes them.
export const fixtures = process.env.KDR_JS_FIXTURES ?? null;
export const noFixtures = fixtures ? false : 'KDR_JS_FIXTURES is not set: run through ctest -R js_reader';

export function expected() {
  return JSON.parse(readFileSync(join(fixtures, 'expected.json'), 'utf8'));
}

export function archiveOf(file) {
  return expected().archives.find((a) => a.file === file);
}

// XXH3-64 with seed 0, as 16 lower-case hex digits.
export const hashOf = (bytes) => xxhash3(bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength));

// What a read gives, in expected.json's terms.
export async function outcome(promise, describe) {
  try {
    return describe(await promise);
  } catch (e) {
    if (e?.name !== 'KdrError') throw e;
    return { error: e.message };
  }
}

const entryFields = (e) => ({
  namespace: e.namespace, fileId: e.fileId, typeId: e.typeId, kind: e.kind, offset: Number(e.offset),
  size: e.size, compSize: e.compSize, flags: e.flags,
});

const picture = async (p) => ({
  width: p.width, height: p.height, pixels: await hashOf(p.rgba), textureId: p.textureId, format: p.format,
});

// Everything expected.json records of one archive, compared.
export async function compareArchive(archive, want) {
  assert.deepEqual(archive.info(), { name: archive.name, ...want.info });
  assert.deepEqual(archive.namespaces(), want.namespaces);
  for (const slice of want.slices) {
    const got = await archive.entries({ offset: slice.offset, limit: slice.limit });
    assert.deepEqual(got.map(entryFields), slice.entries.map(entryFields), `entries from ${slice.offset}`);
    for (const e of slice.entries) {
      const read = await outcome(archive.get(e.namespace, e.fileId), async (b) => ({ hash: await hashOf(b) }));
      assert.deepEqual(read, e.error ? { error: e.error } : { hash: e.hash }, `${e.namespace}:${e.fileId.toString(16)}`);
    }
  }
  for (const [kind, count] of Object.entries(want.kinds ?? {})) assert.equal(await archive.count({ kind }), count, kind);
  // Filtered and paged listings, against the whole listing filtered the same way.
  const all = want.slices.length === 1 && want.slices[0].offset === 0 ? want.slices[0].entries : null;
  if (all) {
    const queries = [
      ...Object.keys(want.kinds ?? {}).flatMap((kind) => [{ kind }, { kind, offset: 1, limit: 2 }]),
      ...want.namespaces.flatMap(({ label }) => [{ namespace: label, offset: 1, limit: 5 }, { namespace: label, kind: 'texture' }]),
      // Pages that cross from one namespace into the next, and past the end.
      ...want.namespaces.slice(0, -1).map(({ startIndex, entryCount }) => ({ offset: startIndex + entryCount - 1, limit: 3 })),
      { offset: all.length - 1, limit: 10 },
      // Several kinds, an id filter and the orders by size, on a real archive's ties.
      { kind: 'texture,surface-texture', offset: 1, limit: 4 },
      { id: '0x06F', kind: ['texture'] },
      { id: '0a' },
      ...['size', '-size'].flatMap((order) => [{ order }, { order, offset: 5, limit: 7 }, { order, kind: 'texture', id: '6', limit: 3 }]),
    ];
    for (const q of queries) {
      const { namespace, kind, id, order, offset = 0, limit = Infinity } = q;
      const kinds = kind === undefined ? null : [kind].flat().join(',').split(',');
      const digits = id?.replace(/^0x/i, '').toUpperCase();
      const listed = all.filter((e) => (namespace === undefined || e.namespace === namespace) && (kinds === null || kinds.includes(e.kind)) &&
        (digits === undefined || e.fileId.toString(16).toUpperCase().padStart(8, '0').includes(digits)));
      // Array sort is stable: entries of one size stay in index order.
      if (order) listed.sort((a, b) => (order === 'size' ? a.size - b.size : b.size - a.size));
      const want = listed.slice(offset, offset + limit).map(entryFields);
      assert.deepEqual((await archive.entries(q)).map(entryFields), want, JSON.stringify(q));
      const iterated = [];
      for await (const e of archive.entries(q)) iterated.push(entryFields(e));
      assert.deepEqual(iterated, want, `for await ${JSON.stringify(q)}`);
    }
  }
  for (const p of [...want.pictures, ...want.extraPictures]) {
    const { namespace, fileId, ...rest } = p;
    assert.deepEqual(await outcome(archive.texture(namespace, fileId), picture), rest, `picture ${namespace}:${fileId.toString(16)}`);
  }
  for (const v of want.verify) {
    const { namespace, fileId, ...rest } = v;
    // An entry the manifest does not list is not checked: the reader's ok
    // says so with null, where the fixture records only that nothing failed.
    if ('listed' in rest && !rest.listed) rest.ok = null;
    assert.deepEqual(await outcome(archive.verify(namespace, fileId), (r) => r), rest, `verify ${namespace}:${fileId.toString(16)}`);
  }
  for (const l of want.lookups) {
    const { namespace, fileId, ...rest } = l;
    const read = await outcome(archive.get(namespace, fileId), async (b) => ({ hash: await hashOf(b) }));
    assert.deepEqual(read, rest, `lookup ${JSON.stringify(namespace)}:${fileId.toString(16)}`);
  }
}

/**
 * An archive of entries, as the writer lays one out: header, payloads,
 * namespace metadata, index. `entries`: [{ namespace, fileId, bytes, typeId }],
 * in index order (namespace, then file id); an entry whose `bytes` are a
 * zstd payload gives its decoded `size` and `compressed: true`; `flags`,
 * when given, is the record's flags byte as it is.
 */
export function buildArchive(entries) {
  const encoder = new TextEncoder();
  const payloadBytes = entries.reduce((n, e) => n + e.bytes.length, 0);
  const runs = [];
  for (const e of entries) {
    if (runs.at(-1)?.label !== e.namespace) runs.push({ label: e.namespace, count: 0 });
    ++runs.at(-1).count;
  }
  const metadataOffset = 24 + payloadBytes, metadataSize = runs.length ? 4 + 40 * runs.length : 0;
  const indexOffset = metadataOffset + metadataSize;
  const out = new Uint8Array(indexOffset + 60 * entries.length);
  const v = new DataView(out.buffer);
  out.set([0x4b, 0x44, 0x52, 0]);
  v.setUint32(4, 2, true);
  v.setUint32(8, entries.length, true);
  v.setBigUint64(12, BigInt(indexOffset), true);
  v.setUint32(20, metadataSize, true);
  if (runs.length) v.setUint32(metadataOffset, runs.length, true);
  let start = 0;
  runs.forEach((r, i) => {
    const at = metadataOffset + 4 + 40 * i;
    out.set(encoder.encode(r.label), at);
    v.setUint32(at + 32, start, true);
    v.setUint32(at + 36, r.count, true);
    start += r.count;
  });
  let payloadAt = 24;
  entries.forEach((e, i) => {
    const at = indexOffset + 60 * i;
    out.set(encoder.encode(e.namespace), at);
    v.setUint32(at + 32, e.fileId, true);
    v.setUint32(at + 36, e.typeId ?? e.fileId >>> 24, true);
    v.setBigUint64(at + 40, BigInt(payloadAt), true);
    v.setUint32(at + 48, e.size ?? e.bytes.length, true);
    v.setUint32(at + 52, e.bytes.length, true);
    out[at + 56] = e.flags ?? (e.compressed ? 1 : 0);
    out.set(e.bytes, payloadAt);
    payloadAt += e.bytes.length;
  });
  return out;
}

/**
 * One zstd frame, as the writer's compression makes it of a large record (a
 * 2 MiB window, the size stated, no checksum), of `raw` bytes followed by
 * `zeros` zero bytes, which take 4 stored bytes per 128 KiB: a few KB can
 * stand for hundreds of MB.
 */
export function zstdFrame(raw, zeros = 0) {
  const BLOCK = 128 * 1024;
  const blocks = [];
  const header = (last, type, size) => [(last | (type << 1) | (size << 3)) & 0xff, (size >> 5) & 0xff, (size >> 13) & 0xff];
  for (let at = 0; at < raw.length; at += BLOCK) blocks.push({ type: 0, body: raw.subarray(at, at + BLOCK), size: Math.min(BLOCK, raw.length - at) });
  for (let left = zeros; left > 0; left -= BLOCK) blocks.push({ type: 1, body: [0], size: Math.min(BLOCK, left) });
  const total = raw.length + zeros;
  const out = [0x28, 0xb5, 0x2f, 0xfd, 0x80, 11 << 3, total & 0xff, (total >>> 8) & 0xff, (total >>> 16) & 0xff, (total >>> 24) & 0xff];
  blocks.forEach((b, i) => out.push(...header(i === blocks.length - 1 ? 1 : 0, b.type, b.size), ...b.body));
  return new Uint8Array(out);
}

/**
 * The header of a texture record (id, an unknown word, width, height,
 * format, data length), as the data that follows it would be described.
 */
export function textureHeader({ id, width, height, format, length }) {
  const out = new Uint8Array(24);
  const v = new DataView(out.buffer);
  [id, 0, width, height, format].forEach((x, i) => v.setUint32(4 * i, x, true));
  v.setInt32(20, length, true);
  return out;
}

/**
 * A fetch that serves `bytes` as a static host serves a file by range (the
 * first range of a request for several), for tests that must see or hold
 * each request. `requests` lists them ({ range, signal }); after hold(),
 * requests wait, as on a stalled connection, until release() or their
 * signal aborts.
 */
export function rangeFetch(bytes) {
  const requests = [];
  let gate = null;
  const fetch = async (url, { headers, signal }) => {
    requests.push({ range: headers.Range, signal });
    if (gate) {
      await new Promise((resolve, reject) => {
        gate.then(resolve);
        signal.addEventListener('abort', () => reject(signal.reason), { once: true });
      });
    }
    signal.throwIfAborted();
    const [, first, last] = /^bytes=(\d+)-(\d+)/.exec(headers.Range).map(Number);
    if (first >= bytes.length) return new Response(null, { status: 416, headers: { 'content-range': `bytes */${bytes.length}` } });
    const end = Math.min(last + 1, bytes.length);
    return new Response(bytes.slice(first, end), {
      status: 206,
      headers: { 'content-range': `bytes ${first}-${end - 1}/${bytes.length}`, etag: '"v1"' },
    });
  };
  let open = null;
  return {
    fetch,
    requests,
    hold() {
      gate = new Promise((resolve) => (open = resolve));
    },
    release() {
      open?.();
      gate = null;
    },
  };
}

const NGINX = ['/usr/sbin/nginx', '/usr/bin/nginx'].find((p) => existsSync(p)) ?? null;
export const noNginx = NGINX ? false : 'nginx is not installed (scripts/install-deps.sh installs it)';

async function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function answers(port) {
  try {
    await fetch(`http://127.0.0.1:${port}/`);
    return true;
  } catch {
    return false;
  }
}

/**
 * nginx serving `root` on 127.0.0.1 at a free port, with its files in
 * `scratch`. Under /norange/ it serves the same files ignoring Range. Its
 * access log tells the requests made: "METHOD URI STATUS RANGE BYTES_SENT".
 */
export async function startNginx(root, scratch) {
  mkdirSync(join(scratch, 'tmp'), { recursive: true });
  // The port found free may be taken before nginx binds it: nginx then exits, and another is tried.
  for (let attempt = 1; ; ++attempt) {
    const server = await startOn(await freePort(), root, scratch);
    if (server) return server;
    if (attempt === 5) throw new Error(`nginx did not start; see ${scratch}/error.log`);
  }
}

async function startOn(port, root, scratch) {
  const log = join(scratch, `access-${port}.log`);
  const conf = join(scratch, `nginx-${port}.conf`);
  writeFileSync(conf, `daemon off;
master_process off;
worker_processes 1;
pid ${scratch}/nginx-${port}.pid;
error_log ${scratch}/error.log;
events { worker_connections 64; }
http {
  log_format ranges '$request_method $uri $status "$http_range" $body_bytes_sent';
  access_log ${log} ranges;
  sendfile off;
  client_body_temp_path ${scratch}/tmp; proxy_temp_path ${scratch}/tmp; fastcgi_temp_path ${scratch}/tmp;
  uwsgi_temp_path ${scratch}/tmp; scgi_temp_path ${scratch}/tmp;
  types { text/html html; text/javascript js mjs; application/wasm wasm; }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:${port};
    root ${root};
    location /norange/ { alias ${root}/; max_ranges 0; }
  }
}
`);
  const child = spawn(NGINX, ['-p', scratch, '-c', conf, '-e', join(scratch, 'error.log')], { stdio: 'ignore' });
  let exited = false;
  child.on('exit', () => (exited = true));
  let up = false;
  for (let i = 0; i < 100 && !exited && !(up = await answers(port)); ++i) await new Promise((r) => setTimeout(r, 50));
  // Another server answering on the port would not keep nginx from exiting.
  if (up) await new Promise((r) => setTimeout(r, 100));
  if (!up || exited) {
    child.kill();
    return null;
  }
  let logRead = readFileSync(log, 'utf8').length;
  let barrier = 0;
  return {
    url: (name) => `http://127.0.0.1:${port}/${name}`,
    // The requests answered since the last call, in order. A request of its
    // own goes last, so that every earlier one has been logged.
    async takeRequests() {
      const marker = `/kdr-test-barrier-${++barrier}`;
      await fetch(`http://127.0.0.1:${port}${marker}`).then((r) => r.arrayBuffer());
      let text = '';
      for (let i = 0; i < 100; ++i) {
        text = readFileSync(log, 'utf8');
        if (text.includes(`${marker} `)) break;
        await new Promise((r) => setTimeout(r, 20));
      }
      const lines = text.slice(logRead).split('\n').filter((l) => l && !l.includes('/kdr-test-barrier-'));
      logRead = text.length;
      return lines.map((l) => {
        const [method, uri, status, range, sent] = l.split(' ');
        return { method, uri, status: Number(status), range: range.replaceAll('"', ''), sent: Number(sent) };
      });
    },
    stop() {
      child.kill('SIGTERM');
    },
  };
}
