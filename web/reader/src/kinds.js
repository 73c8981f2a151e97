// Record kinds by name, as `kdr ls` shows them: the name of an entry's type
// id, or null for a code without a named kind.
export const KINDS = Object.freeze({
  model: 0x01, setup: 0x02, animation: 0x03, palette: 0x04, 'surface-texture': 0x05, texture: 0x06,
  surface: 0x08, 'motion-table': 0x09, audio: 0x0a, environment: 0x0d, table: 0x0e, 'palette-set': 0x0f,
  clothing: 0x10, region: 0x13, 'sound-table': 0x20, 'particle-emitter': 0x32, 'physics-script': 0x33,
  'physics-script-table': 0x34, font: 0x40, 'env-cell': 0xfd, 'landblock-info': 0xfe, landblock: 0xff,
  kinematics: 0xffffff01, 'integrity-manifest': 0xffffff02, patch: 0xffffff03,
  'integrity-pages': 0xffffff04, 'index-pages': 0xffffff05,
});

/** @type {Map<number, string>} */
const NAMES = new Map(Object.entries(KINDS).map(([name, code]) => [code, name]));

export function kindName(typeId) {
  return NAMES.get(typeId >>> 0) ?? null;
}

// The type id a kind stands for: a name, a number, or a hexadecimal text
// ("0x06"); throws for an unknown name.
export function kindCode(kind) {
  if (typeof kind === 'number') return kind >>> 0;
  if (Object.hasOwn(KINDS, kind)) return KINDS[kind];
  if (/^(0x)?[0-9a-fA-F]{1,8}$/.test(kind)) return parseInt(kind.replace(/^0x/, ''), 16) >>> 0;
  throw new TypeError(`unknown record kind '${kind}'; kinds: ${Object.keys(KINDS).join(', ')}`);
}

// The kind a key names, as the toolkit reads it when drawing a picture: in
// the cell namespace by the id's low half, elsewhere by its high byte.
export function kindOfKey(label, fileId) {
  if (label === 'vuz/cell') {
    const low = fileId & 0xffff;
    return low === 0xffff ? KINDS.landblock : low === 0xfffe ? KINDS['landblock-info'] : KINDS['env-cell'];
  }
  return fileId >>> 24;
}
