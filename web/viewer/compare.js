// What changed from one archive to another, as `kdr diff` says it: entries
// added, removed and changed (in type id or bytes), key by key in index
// order. Contents are compared by the hashes each archive's integrity
// manifest lists, so that no payload is read: only the index and the
// manifest. An archive without a manifest leaves its same-sized entries
// uncompared, and says so. The entries written with the manifest (the
// manifests and the index page map) are not compared.

// XXH3-64 (seed 0) of bytes, as 16 lower-case hex digits.
async function hashWasm() {
  const h = await (await import("hash-wasm")).createXXHash3(0, 0);
  return (bytes) => {
    h.init();
    h.update(bytes);
    return h.digest("hex");
  };
}
const CORE = "kelvadorin/core";
const INDEXED = 0x494e5432; // the index-order manifest
const KEYED = 0x494e5447; // the first form, in key order
const PAGE_MAP = 0x494e5850;
const written = (label, id) => label === CORE && (id === INDEXED || id === KEYED || id === PAGE_MAP);

const encoder = new TextEncoder();
const labelBytes = (label) => encoder.encode(label);
function compareBytes(a, b) {
  for (let i = 0; i < Math.min(a.length, b.length); ++i) if (a[i] !== b[i]) return a[i] - b[i];
  return a.length - b.length;
}
const hexOf = (view, at) => view.getBigUint64(at, true).toString(16).padStart(16, "0");

// The hash of every entry the archive's manifest vouches for, by key
// ("label\0id"); null when it has none. An index-order manifest is checked
// page by page against its directory and the index before it is believed.
async function manifestHashes(a, signal) {
  const byKey = new Map();
  let indexed = null;
  try {
    indexed = await a.entry(CORE, INDEXED, { signal });
  } catch (e) {
    if (e?.name === "AbortError" || !/not found|NotFound/i.test(`${e?.kind} ${e?.message}`)) throw e;
  }
  if (indexed) {
    const bytes = await a.get(CORE, INDEXED, { signal });
    const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const footer = bytes.length - 32;
    const n = footer >= 0 ? v.getUint32(footer + 12, true) : -1;
    const perPage = footer >= 0 ? v.getUint32(footer + 16, true) : 0;
    const total = a.info().entryCount;
    if (v.getUint32(footer, true) !== INDEXED || n !== total || perPage === 0)
      throw new Error(`${a.name}: the integrity manifest does not describe this index`);
    const xxh3 = await hashWasm();
    const keys = new Uint8Array(44 * perPage);
    const keyView = new DataView(keys.buffer);
    let position = 0;
    for (const ns of a.namespaces()) {
      const label = labelBytes(ns.label);
      for await (const e of a.entries({ namespace: ns.label, signal })) {
        const page = Math.floor(position / perPage);
        const inPage = position % perPage;
        keys.fill(0, 44 * inPage, 44 * inPage + 32);
        keys.set(label, 44 * inPage);
        keyView.setUint32(44 * inPage + 32, e.fileId, true);
        keyView.setUint32(44 * inPage + 36, e.typeId, true);
        keyView.setUint32(44 * inPage + 40, e.size, true);
        if (!written(e.namespace, e.fileId)) byKey.set(`${e.namespace}\0${e.fileId}`, hexOf(v, 8 * position));
        ++position;
        // A page whole: its records and its hashes hashed as its directory says.
        if (inPage === perPage - 1 || position === total) {
          const first = page * perPage;
          const count = position - first;
          const at = 8 * n + 20 * page;
          if (xxh3(keys.subarray(0, 44 * count)) !== hexOf(v, at + 4) ||
              xxh3(bytes.subarray(8 * first, 8 * position)) !== hexOf(v, at + 12))
            throw new Error(`${a.name}: the integrity manifest does not match the index at page ${page}`);
        }
      }
    }
    return byKey;
  }
  let keyed = null;
  try {
    keyed = await a.get(CORE, KEYED, { signal });
  } catch (e) {
    if (e?.name === "AbortError" || !/not found|NotFound/i.test(`${e?.kind} ${e?.message}`)) throw e;
    return null;
  }
  const v = new DataView(keyed.buffer, keyed.byteOffset, keyed.byteLength);
  const count = keyed.length >= 16 ? v.getUint32(12, true) : -1;
  if (keyed.length !== 16 + 52 * count) throw new Error(`${a.name}: the integrity manifest cannot be read`);
  const decoder = new TextDecoder();
  for (let i = 0, at = 16; i < count; ++i, at += 52) {
    const raw = keyed.subarray(at, at + 32);
    const end = raw.indexOf(0);
    const label = decoder.decode(end < 0 ? raw : raw.subarray(0, end));
    byKey.set(`${label}\0${v.getUint32(at + 32, true)}`, hexOf(v, at + 44));
  }
  return byKey;
}

// The entries of both archives compared: {changes, counts, byManifest}.
// changes: [{change: "added" | "removed" | "changed", namespace, fileId,
// kind, before, after, bytesChanged, typeChanged}], before and after the
// index entries (absent for an added or removed one). counts: added,
// removed, changed, unchanged, and `unknown`, the same-sized entries no
// manifest vouches for on one side or the other. byManifest: {old, new}.
export async function compareArchives(older, newer, signal) {
  const [oldHashes, newHashes] = await Promise.all([manifestHashes(older, signal), manifestHashes(newer, signal)]);
  const labels = [...new Set([...older.namespaces(), ...newer.namespaces()].map((ns) => ns.label))]
    .map((label) => ({ label, bytes: labelBytes(label) }))
    .sort((x, y) => compareBytes(x.bytes, y.bytes))
    .map((x) => x.label);
  const has = (a, label) => a.namespaces().some((ns) => ns.label === label);
  const counts = { added: 0, removed: 0, changed: 0, unchanged: 0, unknown: 0 };
  const changes = [];
  for (const label of labels) {
    const olds = has(older, label) ? await older.entries({ namespace: label, signal }) : [];
    const news = has(newer, label) ? await newer.entries({ namespace: label, signal }) : [];
    let i = 0, j = 0;
    while (i < olds.length || j < news.length) {
      const o = olds[i], n = news[j];
      let d;
      if (o && (!n || o.fileId < n.fileId)) {
        d = { change: "removed", before: o };
        ++i;
      } else if (n && (!o || n.fileId < o.fileId)) {
        d = { change: "added", after: n };
        ++j;
      } else {
        d = { change: "changed", before: o, after: n };
        ++i;
        ++j;
      }
      const e = d.after ?? d.before;
      if (written(label, e.fileId)) continue;
      Object.assign(d, { namespace: label, fileId: e.fileId, kind: e.kind });
      if (d.change === "changed") {
        d.typeChanged = o.typeId !== n.typeId;
        if (o.size !== n.size) {
          d.bytesChanged = true;
        } else {
          const key = `${label}\0${o.fileId}`;
          const before = oldHashes?.get(key), after = newHashes?.get(key);
          if ((before === undefined || after === undefined) && !d.typeChanged) {
            ++counts.unknown;
            continue;
          }
          d.bytesChanged = before !== undefined && after !== undefined && before !== after;
        }
        if (!d.typeChanged && !d.bytesChanged) {
          ++counts.unchanged;
          continue;
        }
      }
      ++counts[d.change];
      changes.push(d);
    }
  }
  return { changes, counts, byManifest: { old: oldHashes !== null, new: newHashes !== null } };
}
