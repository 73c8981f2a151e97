// A hex dump of a payload's bytes: offset, sixteen bytes in two groups of
// eight, and the printable ASCII characters, a line per sixteen bytes.
export const KdrHex = (() => {
  const hex = (n, width) => n.toString(16).padStart(width, "0");
  const printable = (b) => (b >= 0x20 && b < 0x7F ? String.fromCharCode(b) : ".");

  function line(bytes, offset) {
    let bytesText = "";
    let ascii = "";
    for (let i = 0; i < 16; ++i) {
      if (i === 8) bytesText += " ";
      bytesText += i < bytes.length ? hex(bytes[i], 2) + " " : "   ";
      if (i < bytes.length) ascii += printable(bytes[i]);
    }
    return { offset: hex(offset, 8), bytes: bytesText, ascii: `|${ascii}|` };
  }

  return {
    // Appends the lines of `bytes`, which start at `base` in the payload, to
    // `element` as text the reader can select and copy.
    append(element, bytes, base) {
      const fragment = document.createDocumentFragment();
      for (let at = 0; at < bytes.length; at += 16) {
        const l = line(bytes.subarray(at, at + 16), base + at);
        const offset = document.createElement("span");
        offset.className = "hex-offset";
        offset.textContent = l.offset;
        const ascii = document.createElement("span");
        ascii.className = "hex-ascii";
        ascii.textContent = l.ascii;
        fragment.append(offset, `  ${l.bytes} `, ascii, "\n");
      }
      element.append(fragment);
    },
  };
})();
