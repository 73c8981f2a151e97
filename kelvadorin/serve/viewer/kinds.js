"use strict";
// Record kinds as the server names them: the list comes from /kinds and each
// entry of a listing carries its own kind, so the page keeps no table of its own.
const KdrKinds = (() => {
  let names = [];
  const codes = new Set(); // type ids that have a name
  const pictured = new Set(); // kinds whose records the server draws as a picture

  const parseHex = (text) => (typeof text === "string" && /^(0x)?[0-9a-f]{1,8}$/i.test(text) ? parseInt(text.replace(/^0x/i, ""), 16) : null);

  return {
    // Asks the server once; every other call answers from what it sent.
    async load(signal) {
      const kinds = await KdrApi.kinds(signal);
      names = kinds.map((k) => k.name);
      for (const k of kinds) {
        codes.add(parseHex(k.type_id));
        if (k.picture) pictured.add(k.name);
      }
    },
    get all() {
      return names;
    },
    // The entry's kind as the server names it; its type id when it has no name.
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
