// Record kinds as the backend names them: the list comes from it (the
// server's /kinds, or the reader's table) and each entry of a listing
// carries its own kind, so the page keeps no table of its own.
export const KdrKinds = (() => {
  let names = [];
  const codes = new Set(); // type ids that have a name
  const pictured = new Set(); // kinds whose records are drawn as a picture

  const parseHex = (text) => (typeof text === "string" && /^(0x)?[0-9a-f]{1,8}$/i.test(text) ? parseInt(text.replace(/^0x/i, ""), 16) : null);

  return {
    // Asks the backend once; every other call answers from what it said.
    async load(backend, signal) {
      const kinds = await backend.kinds(signal);
      names = kinds.map((k) => k.name);
      codes.clear();
      pictured.clear();
      for (const k of kinds) {
        codes.add(parseHex(k.type_id));
        if (k.picture) pictured.add(k.name);
      }
    },
    get all() {
      return names;
    },
    // The entry's kind by name; its type id when it has no name.
    of: (entry) => (typeof entry.kind === "string" ? entry.kind : entry.type_id ?? ""),
    hasPicture: (kind) => pictured.has(kind),
    // Whether a file id's high byte names a kind of record that ids point at
    // (a setup's parts, a surface's texture); other hex values are flags.
    looksLikeReference(text) {
      const value = parseHex(text);
      if (value === null || !/^0x[0-9a-f]{8}$/i.test(text)) return false;
      const high = value >>> 24;
      return high >= 0x01 && high <= 0x40 && codes.has(high);
    },
  };
})();
