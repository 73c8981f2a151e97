"use strict";
// The kdr serve JSON API. Every failure becomes an ApiError carrying the
// server's own message, so the page can show it as it is.
const KdrApi = (() => {
  class ApiError extends Error {
    constructor(message, status) {
      super(message);
      this.status = status;
    }
  }

  const part = encodeURIComponent;
  // A namespace label keeps its slashes: they are path separators in the URL.
  const labelPath = (label) => label.split("/").map(part).join("/");
  const entryPath = (label, id) => `${labelPath(label)}/${part(id)}`;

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

  return {
    ApiError,

    async archives(signal) {
      const body = await (await get("/a", { signal })).json();
      return body.archives;
    },

    // Every named record kind: name, type_id, decoded, picture.
    async kinds(signal) {
      const body = await (await get("/kinds", { signal })).json();
      return body.kinds;
    },

    async info(archive, signal) {
      return (await get(`/a/${part(archive)}/info`, { signal })).json();
    },

    // One page of entries and the number of entries that match in all.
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
      const response = await get(`/a/${part(archive)}/show/${entryPath(label, id)}`, { signal });
      return response.text();
    },

    pngUrl(archive, label, id) {
      return `/a/${part(archive)}/png/${entryPath(label, id)}`;
    },

    async png(archive, label, id, signal) {
      return (await get(this.pngUrl(archive, label, id), { signal })).blob();
    },

    // Bytes [start, end] of an entry's payload and the payload's full size
    // (null when the server does not say).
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

    // Whether an entry is there, at the cost of one byte.
    async exists(archive, label, id, signal) {
      try {
        await this.bytes(archive, label, id, 0, 0, signal);
        return true;
      } catch (e) {
        if (e.status === 404) return false;
        throw e;
      }
    },
  };
})();
