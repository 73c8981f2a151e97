// Where the viewer's data comes from: one interface, two backends.
//
//   serveBackend()          the JSON endpoints of `kdr serve`, which the page
//                           is then served by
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
//   list(archive, {namespace, kind, offset, limit}, signal)
//                                              {entries, total}; entries as `kdr ls --json` writes them
//   show(archive, label, id, signal)           the decoded document's text
//   picture(archive, label, id, signal)        a PNG Blob of a texture or surface texture
//   bytes(archive, label, id, start, end, signal)
//                                              {data, total}: bytes [start, end] of the payload
//   exists(archive, label, id, signal)
//   entryHref(archive, label, id, signal)      a URL of the entry's bytes, to download
//   archiveHref(archive), shardHref(archive)   URLs to download, or null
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

  const pngUrl = (archive, label, id) => `/a/${part(archive)}/png/${entryPath(label, id)}`;

  return {
    label: "kdr serve",
    decodes: true,

    async archives(signal) {
      return (await (await get("/a", { signal })).json()).archives;
    },

    async kinds(signal) {
      return (await (await get("/kinds", { signal })).json()).kinds;
    },

    async info(archive, signal) {
      return (await get(`/a/${part(archive)}/info`, { signal })).json();
    },

    async list(archive, { namespace, kind, offset, limit }, signal) {
      const query = new URLSearchParams();
      if (namespace) query.set("namespace", namespace);
      if (kind) query.set("kind", kind);
      query.set("offset", String(offset));
      query.set("limit", String(limit));
      const response = await get(`/a/${part(archive)}/ls?${query}`, { signal });
      const { entries } = await response.json();
      const header = response.headers.get("X-Total-Count");
      const total = header === null ? offset + entries.length : Number(header);
      return { entries, total };
    },

    // The decoded document as the server wrote it: its text, so that no
    // number is rounded on the way.
    async show(archive, label, id, signal) {
      return (await get(`/a/${part(archive)}/show/${entryPath(label, id)}`, { signal })).text();
    },

    async picture(archive, label, id, signal) {
      return (await get(pngUrl(archive, label, id), { signal })).blob();
    },

    async bytes(archive, label, id, start, end, signal) {
      let response;
      try {
        response = await get(`/a/${part(archive)}/${entryPath(label, id)}`, { signal, headers: { Range: `bytes=${start}-${end}` } });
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
      return `/a/${part(archive)}/${entryPath(label, id)}`;
    },
    archiveHref: (archive) => `/a/${part(archive)}/file`,
    shardHref: (archive) => `/a/${part(archive)}/shard`,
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

// `sources`: [{name, source}], source a URL text, a Blob/File or an ArrayBuffer.
export function readerBackend(sources) {
  let module = null;
  const opened = new Map(); // name -> promise of the open archive
  const links = new Map(); // name -> a Blob URL of a local file
  const kept = { key: null, bytes: null }; // the last entry read whole
  const counts = new Map(); // archive, namespace, kind -> promise of how many entries match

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
      const work = guarded(async () => (await reader()).openArchive(found.source));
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

  const fileId = (id) => parseInt(String(id).replace(/^0x/i, ""), 16) >>> 0;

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


  return {
    label: "kdr viewer",
    decodes: false,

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
      const { name, length, version, entryCount, indexOffset, metadataSize, namespaceCount } = a.info();
      return {
        archive: name, file_bytes: length, format_version: version, entries: entryCount, namespaces: namespaceCount,
        index_offset: indexOffset, metadata_size: metadataSize,
      };
    },

    async list(archive, { namespace, kind, offset, limit }) {
      const a = await archiveOf(archive);
      const filter = {};
      if (namespace) filter.namespace = namespace;
      if (kind) filter.kind = kind;
      // A count with a kind walks the whole index: made once per filter.
      const key = JSON.stringify([archive, namespace, kind]);
      if (!counts.has(key)) {
        const work = guarded(() => a.count(filter));
        work.catch(() => counts.delete(key));
        counts.set(key, work);
      }
      const [found, total] = await Promise.all([guarded(() => a.entries({ ...filter, offset, limit })), counts.get(key)]);
      return { entries: found.map(row), total };
    },

    async show() {
      throw new ApiError("Decoded records need kdr serve: run `kdr serve ARCHIVE` and open the page it prints.", 501);
    },

    async picture(archive, label, id) {
      const a = await archiveOf(archive);
      return pngOf(await guarded(() => a.texture(label, fileId(id))));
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
  };
}
