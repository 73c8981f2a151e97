"use strict";
// Record kinds by the type id an entry carries, named as `kdr ls --kind`
// names them. Codes without a name show as hexadecimal.
const KdrKinds = (() => {
  const names = new Map([
    [0x01, "model"], [0x02, "setup"], [0x03, "animation"], [0x04, "palette"],
    [0x05, "surface-texture"], [0x06, "texture"], [0x08, "surface"], [0x09, "motion-table"],
    [0x0A, "audio"], [0x0D, "environment"], [0x0E, "table"], [0x0F, "palette-set"],
    [0x10, "clothing"], [0x13, "region"], [0x20, "sound-table"], [0x32, "particle-emitter"],
    [0x33, "physics-script"], [0x34, "physics-script-table"], [0x40, "font"], [0xFD, "env-cell"],
    [0xFE, "landblock-info"], [0xFF, "landblock"], [0xFFFFFF01, "kinematics"],
    [0xFFFFFF02, "integrity-manifest"],
  ]);
  // Kinds whose records the server can draw as a picture.
  const pictured = new Set(["texture", "surface-texture"]);

  const parseHex = (text) => (typeof text === "string" && /^(0x)?[0-9a-f]{1,8}$/i.test(text) ? parseInt(text.replace(/^0x/i, ""), 16) : null);
  const hex8 = (n) => "0x" + (n >>> 0).toString(16).toUpperCase().padStart(8, "0");

  return {
    all: [...names.values()],
    // The entry object's own kind when the server adds one, else its type id's.
    of(entry) {
      if (typeof entry.kind === "string") return entry.kind;
      const code = parseHex(entry.type_id);
      if (code === null) return "";
      return names.get(code) ?? hex8(code);
    },
    hasPicture: (kind) => pictured.has(kind),
    // Whether a file id's high byte names a kind of record that ids point at
    // (a setup's parts, a surface's texture); other hex values are flags.
    looksLikeReference(text) {
      const value = parseHex(text);
      if (value === null || !/^0x[0-9a-f]{8}$/i.test(text)) return false;
      const high = value >>> 24;
      return high >= 0x01 && high <= 0x40 && names.has(high);
    },
    parseHex,
    hex8,
  };
})();
