// Where the viewer's data comes from: one interface, two backends.
//
//   serveBackend()          the JSON endpoints of `kdr serve`, which the page
//                           is then served by; every URL is relative to the
//                           page, so that it works under any path prefix
//   readerBackend(sources)  the JavaScript reader, in the page: archives by
//                           URL (range requests to any static host) or files
//                           a person dropped or picked, read with no upload
//
// Both answer:
//   label                                      what the page's heading says
//   decodes                                    whether show() gives record JSON
//   archives(signal)                           [{name, entries, namespaces: [{label, entries}]}]
//   kinds(signal)                              [{name, type_id, decoded, picture}]
//   info(archive, signal)                      an object of facts
//   list(archive, {namespace, kind, id, order, offset, limit}, signal)
//                                              {entries, total}; entries as `kdr ls --json` writes them,
//                                              of any of the kinds (a name, or an array of names),
//                                              ids holding `id`'s hex digits, in `order` ("", "size"
//                                              or "-size"); total: how many match, over every page
//   show(archive, label, id, signal)           the decoded document's text
//   picture(archive, label, id, signal)        {blob, format}: a PNG of a texture or surface
//                                              texture, and its pixel format's name when known
//   bytes(archive, label, id, start, end, signal)
//                                              {data, total}: bytes [start, end] of the payload
//   exists(archive, label, id, signal)
//   entryHref(archive, label, id, signal)      a URL of the entry's bytes, to download
//   archiveHref(archive), shardHref(archive)   URLs to download, or null
//   fileName(archive)                          the name a downloaded archive is saved as
// The reader's backend also answers archive(name), the open archive itself.
// Every failure is an ApiError carrying the message to show as it is.

export class ApiError extends Error {
  constructor(message, status = 0) {
    super(message);
    this.status = status;
  }
}

const part = encodeURIComponent;
// A namespace label keeps its slashes: they are path separators in the URL.
const labelPath = (label) => label.split("/").map(part).join("/");
const entryPath = (label, id) => `${labelPath(label)}/${part(id)}`;
const hex8 = (n) => `0x${(n >>> 0).toString(16).toUpperCase().padStart(8, "0")}`;
// The kinds a listing asks for: none for every kind.
const kindList = (kind) => [kind ?? []].flat().filter(Boolean);

// The name an archive is saved as: its last path segment, without a query,
// with ".kdr" on the end.
export function kdrName(name) {
  const last = String(name).split(/[?#]/)[0].split("/").filter(Boolean).pop() || "archive";
  let text = last;
  try {
    text = decodeURIComponent(last);
  } catch {
    // Not percent-encoded text: the segment as it is.
  }
  return /\.kdr$/i.test(text) ? text : `${text}.kdr`;
}

// ---- kdr serve --------------------------------------------------------------

export function serveBackend() {
  async function failure(response) {
    let message = `${response.status} ${response.statusText}`.trim();
    try {
      const body = await response.json();
      if (body && typeof body.error === "string") message = body.error;
    } catch {
      // Not JSON (a proxy's page, say): the status line is all there is.
    }
    return new ApiError(message, response.status);
  }

  async function get(url, options = {}) {
    let response;
    try {
      response = await fetch(url, options);
    } catch (e) {
      if (e.name === "AbortError") throw e;
      throw new ApiError(`cannot reach the server (${e.message})`, 0);
    }
    if (!response.ok) throw await failure(response);
    return response;
  }

  const pngUrl = (archive, label, id) => `a/${part(archive)}/png/${entryPath(label, id)}`;

  return {
    label: "kdr serve",
    decodes: true,

    async archives(signal) {
      return (await (await get("a", { signal })).json()).archives;
    },

    async kinds(signal) {
      return (await (await get("kinds", { signal })).json()).kinds;
    },

    async info(archive, signal) {
      return (await get(`a/${part(archive)}/info`, { signal })).json();
    },

    // The server filters, orders and pages: one request, whatever is asked.
    async list(archive, { namespace, kind, id, order, offset, limit }, signal) {
      const query = new URLSearchParams();
      if (namespace) query.set("namespace", namespace);
      const kinds = kindList(kind);
      if (kinds.length) query.set("kind", kinds.join(","));
      if (id) query.set("id", id);
      if (order) query.set("order", order);
      query.set("offset", String(offset));
      query.set("limit", String(limit));
      const response = await get(`a/${part(archive)}/ls?${query}`, { signal });
      const { entries } = await response.json();
      const header = response.headers.get("X-Total-Count");
      const total = header === null ? offset + entries.length : Number(header);
      return { entries, total };
    },

    // The decoded document as the server wrote it: its text, so that no
    // number is rounded on the way.
    async show(archive, label, id, signal) {
      return (await get(`a/${part(archive)}/show/${entryPath(label, id)}`, { signal })).text();
    },

    async picture(archive, label, id, signal) {
      return { blob: await (await get(pngUrl(archive, label, id), { signal })).blob(), format: null };
    },

    async bytes(archive, label, id, start, end, signal) {
      let response;
      try {
        response = await get(`a/${part(archive)}/${entryPath(label, id)}`, { signal, headers: { Range: `bytes=${start}-${end}` } });
      } catch (e) {
        // Asking past the end of an empty payload.
        if (e.status === 416) return { data: new Uint8Array(0), total: start };
        throw e;
      }
      let data = new Uint8Array(await response.arrayBuffer());
      let total = null;
      if (response.status === 206) {
        const range = /\/(\d+)$/.exec(response.headers.get("Content-Range") || "");
        if (range) total = Number(range[1]);
      } else {
        // A server that ignored the range sent everything.
        total = data.length;
        data = data.subarray(start, end + 1);
      }
      return { data, total };
    },

    async exists(archive, label, id, signal) {
      try {
        await this.bytes(archive, label, id, 0, 0, signal);
        return true;
      } catch (e) {
        if (e.status === 404) return false;
        throw e;
      }
    },

    async entryHref(archive, label, id) {
      return `a/${part(archive)}/${entryPath(label, id)}`;
    },
    archiveHref: (archive) => `a/${part(archive)}/file`,
    shardHref: (archive) => `a/${part(archive)}/shard`,
    fileName: (archive) => kdrName(archive),
  };
}

// ---- the JavaScript reader ----------------------------------------------------

// A PNG of straight RGBA pixels, drawn through a canvas.
async function pngOf({ width, height, rgba }) {
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  canvas.getContext("2d").putImageData(new ImageData(rgba, width, height), 0, 0);
  return new Promise((resolve, reject) =>
    canvas.toBlob((blob) => (blob ? resolve(blob) : reject(new ApiError("the picture could not be drawn"))), "image/png"));
}

// The reader's failures as the page shows them; a missing entry is a 404,
// as from the server.
function asApiError(e) {
  if (e instanceof ApiError || e?.name === "AbortError") return e;
  const status = e?.kind === "NotFound" ? 404 : 0;
  return new ApiError(e?.message ?? String(e), status);
}

async function guarded(work) {
  try {
    return await work();
  } catch (e) {
    throw asApiError(e);
  }
}

const sameOrigin = (url) => {
  try {
    return new URL(url, location.href).origin === location.origin;
  } catch {
    return true;
  }
};

// Why an archive could not be opened, in words that name it. A request to
// another origin that fails outright is asked again without reading its
// answer: when that reaches the server, the server is there and did not let
// this page read it (no Access-Control-Allow-Origin for it).
async function openFailure(e, name, source) {
  if (e?.name === "AbortError") return e;
  const message = e?.message ?? String(e);
  if (typeof source === "string") {
    if (!sameOrigin(source) && /the request failed|Failed to fetch/i.test(message)) {
      let reached = false;
      try {
        await fetch(source, { method: "HEAD", mode: "no-cors", cache: "no-store" });
        reached = true;
      } catch {
        // Not reached at all: the request's own failure says why.
      }
      if (reached)
        return new ApiError(`${source}: the server did not allow this page to read it (CORS): it must send Access-Control-Allow-Origin for ${location.origin}`);
    }
    if (!sameOrigin(source) && /did not state the file's length/.test(message))
      return new ApiError(`${message}: from another origin, the server must also expose Content-Range (Access-Control-Expose-Headers)`);
  }
  // A file that is no archive at all is named, and said to be none.
  // (The reader's kind is Corruption for it, as for any damage: the words tell.)
  if (/invalid magic|not a KDR archive/i.test(message))
    return new ApiError(`${name} is not a KDR archive (it does not begin as one does)`);
  if (!message.includes(name) && !(typeof source === "string" && message.includes(source)))
    return new ApiError(`${name}: ${message}`, e?.kind === "NotFound" ? 404 : 0);
  return asApiError(e);
}

// Pictures are decoded in a worker, so that a large one never holds up the
// page; the worker is made once, and the page decodes itself where it
// cannot be made.
let worker = null;
let workerFailed = false;
const waiting = new Map(); // request number -> {resolve, reject}
let requests = 0;

function pictureWorker() {
  if (worker || workerFailed) return worker;
  try {
    worker = new Worker(new URL("./picture_worker.js", import.meta.url), { type: "module" });
  } catch {
    workerFailed = true;
    return null;
  }
  worker.onmessage = ({ data }) => {
    const w = waiting.get(data.id);
    if (!w) return;
    waiting.delete(data.id);
    if (data.error) w.reject(new ApiError(data.error));
    else w.resolve(data);
  };
  worker.onerror = (event) => {
    event.preventDefault?.();
    // A worker that cannot start (its module did not load): the page decodes.
    workerFailed = true;
    worker = null;
    for (const w of waiting.values()) w.reject(new ApiError("the picture worker stopped", -1));
    waiting.clear();
  };
  return worker;
}

// The decoded picture of a texture record: {blob, width, height, format}.
function decodeInWorker(record, name, signal) {
  const w = pictureWorker();
  if (!w) return Promise.reject(new ApiError("no picture worker", -1));
  const id = ++requests;
  return new Promise((resolve, reject) => {
    waiting.set(id, { resolve, reject });
    signal?.addEventListener("abort", () => {
      // The drawing goes on; its answer is not waited for.
      if (waiting.delete(id)) {
        reject(signal.reason ?? new DOMException("aborted", "AbortError"));
      }
    }, { once: true });
    w.postMessage({ id, record, name }, [record.buffer]);
  });
}

// The most pixels a picture may have, as the reader allows.
export const PIXEL_BUDGET = 67108864;
// A texture record larger than this is sized from its head before it is read.
const HEAD_FIRST = 32 * 1024 * 1024;
const TEXTURE_HEAD = 20;

const keyText = (label, id) => `${label}:${hex8(id)}`;

// `sources`: [{name, source}], source a URL text, a Blob/File or an ArrayBuffer.
export function readerBackend(sources) {
  let module = null;
  const opened = new Map(); // name -> promise of the open archive
  const links = new Map(); // name -> a Blob URL of a local file
  const kept = { key: null, bytes: null }; // the last entry read whole
  const counts = new Map(); // archive, namespace, kinds, id -> promise of how many entries match

  async function reader() {
    if (!module) {
      try {
        module = await import("kelvadorin-reader");
      } catch (e) {
        throw new ApiError(`the JavaScript reader could not be loaded (${e.message})`);
      }
    }
    return module;
  }

  function archiveOf(name) {
    if (!opened.has(name)) {
      const found = sources.find((s) => s.name === name);
      if (!found) return Promise.reject(new ApiError(`no archive is open as "${name}"`, 404));
      const work = (async () => {
        const m = await reader();
        try {
          return await m.openArchive(found.source, { name: typeof found.source === "string" ? found.source : name });
        } catch (e) {
          throw await openFailure(e, name, found.source);
        }
      })();
      work.catch(() => opened.delete(name));
      opened.set(name, work);
    }
    return opened.get(name);
  }

  // An entry as `kdr ls --json` writes it.
  const row = (e) => ({
    namespace: e.namespace,
    file_id: hex8(e.fileId),
    type_id: hex8(e.typeId),
    kind: e.kind,
    size: e.size,
    stored_size: e.compSize,
    storage: e.compressed ? "zstd" : "raw",
  });

  const fileId = (id) => (typeof id === "number" ? id >>> 0 : parseInt(String(id).replace(/^0x/i, ""), 16) >>> 0);

  async function whole(archive, label, id) {
    const key = `${archive}\n${label}\n${id}`;
    if (kept.key !== key) {
      const a = await archiveOf(archive);
      const bytes = await guarded(() => a.get(label, fileId(id)));
      kept.key = key;
      kept.bytes = bytes;
    }
    return kept.bytes;
  }

  // The texture a picture of `label`:`id` draws: the entry itself, or a
  // surface texture's first texture; null when the reader is to say why
  // there is none.
  async function textureOf(a, label, id, signal) {
    const e = await a.entry(label, id, { signal });
    if (e.kind === "texture") return e;
    if (e.kind !== "surface-texture" || e.size > 1024 * 1024) return null;
    // id, a word and a byte, the count, then the ids.
    const b = await a.get(label, id, { signal });
    if (b.length < 13) return null;
    const v = new DataView(b.buffer, b.byteOffset, b.byteLength);
    if (v.getInt32(9, true) < 1 || b.length < 17) return null;
    return a.entry(label, v.getUint32(13, true), { signal });
  }

  async function drawnByReader(a, label, id, signal) {
    const picture = await a.texture(label, id, { signal });
    const m = await reader();
    return { blob: await pngOf(picture), format: m.formatName?.(picture.format) ?? null, width: picture.width, height: picture.height };
  }

  return {
    label: "kdr viewer",
    decodes: false,

    archive: (name) => archiveOf(name),

    async archives() {
      return Promise.all(sources.map(async ({ name }) => {
        const a = await archiveOf(name);
        const namespaces = a.namespaces().map((ns) => ({ label: ns.label, entries: ns.entryCount }));
        return { name, entries: a.info().entryCount, namespaces };
      }));
    },

    async kinds() {
      const m = await reader();
      return Object.keys(m.KINDS).map((name) => ({
        name,
        type_id: hex8(m.KINDS[name]),
        decoded: false,
        picture: name === "texture" || name === "surface-texture",
      }));
    },

    async info(archive) {
      const a = await archiveOf(archive);
      const { length, version, entryCount, indexOffset, metadataSize, namespaceCount } = a.info();
      return {
        archive, file_bytes: length, format_version: version, entries: entryCount, namespaces: namespaceCount,
        index_offset: indexOffset, metadata_size: metadataSize,
      };
    },

    async list(archive, { namespace, kind, id, order, offset, limit }, signal) {
      const a = await archiveOf(archive);
      const filter = {};
      if (namespace) filter.namespace = namespace;
      const kinds = kindList(kind);
      if (kinds.length) filter.kind = kinds;
      if (id) filter.id = id;
      // A count with a kind or an id walks the whole index: made once per
      // filter, and not given up with the page that first asked for it.
      const key = JSON.stringify([archive, namespace, kinds, id]);
      if (!counts.has(key)) {
        const work = guarded(() => a.count(filter));
        work.catch(() => counts.delete(key));
        counts.set(key, work);
      }
      const [found, total] = await Promise.all([guarded(() => a.entries({ ...filter, order, offset, limit, signal })), counts.get(key)]);
      return { entries: found.map(row), total };
    },

    async show() {
      throw new ApiError("Decoded records need kdr serve: run `kdr serve ARCHIVE` and open the page it prints.", 501);
    },

    // A texture is read here and drawn in the worker; one far larger than
    // any picture allowed is sized from its head first, and refused
    // without being read whole.
    async picture(archive, label, id, signal) {
      const a = await archiveOf(archive);
      return guarded(async () => {
        const texture = await textureOf(a, label, fileId(id), signal);
        if (!texture) return drawnByReader(a, label, fileId(id), signal);
        const name = keyText(texture.namespace, texture.fileId);
        if (texture.size > HEAD_FIRST) {
          const { bytes } = await a.slice(texture.namespace, texture.fileId, 0, TEXTURE_HEAD, { signal });
          if (bytes.length >= TEXTURE_HEAD) {
            const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
            const width = v.getUint32(8, true), height = v.getUint32(12, true);
            if (width * height > PIXEL_BUDGET)
              throw new ApiError(`the picture of ${name} would be ${width} x ${height} pixels, more than the ${PIXEL_BUDGET} allowed`);
          }
        }
        const record = await a.get(texture.namespace, texture.fileId, { signal });
        try {
          return await decodeInWorker(record, name, signal);
        } catch (e) {
          if (e?.status !== -1) throw e;
          return drawnByReader(a, label, fileId(id), signal);
        }
      });
    },

    // What is shown is what is read: the slice asked for, once the whole
    // entry has streamed through the manifest's check, never the entry
    // held whole (a large one would cost its size twice over).
    async bytes(archive, label, id, start, end) {
      const a = await archiveOf(archive);
      const { bytes, total } = await guarded(() => a.slice(label, fileId(id), start, end + 1));
      return { data: bytes, total };
    },

    // An entry's place in the index: a list in index order pages to it at once.
    async position(archive, label, id) {
      const a = await archiveOf(archive);
      return guarded(() => a.position(label, fileId(id)));
    },

    async exists(archive, label, id) {
      try {
        const a = await archiveOf(archive);
        await guarded(() => a.entry(label, fileId(id)));
        return true;
      } catch (e) {
        if (e.status === 404) return false;
        throw e;
      }
    },

    async entryHref(archive, label, id) {
      return URL.createObjectURL(new Blob([await whole(archive, label, id)], { type: "application/octet-stream" }));
    },

    archiveHref(archive) {
      const found = sources.find((s) => s.name === archive);
      if (!found) return null;
      if (typeof found.source === "string") return found.source;
      if (!links.has(archive)) links.set(archive, URL.createObjectURL(new Blob([found.source])));
      return links.get(archive);
    },
    shardHref: () => null,
    fileName: (archive) => kdrName(archive),
  };
}
