// Draws texture records off the page's thread: a record's bytes come in,
// its picture goes back as a PNG with its size and pixel format, or the
// reason it has none. A picture of more than the reader's budget of pixels
// is refused before any of it is drawn.
import { unpackTexture, decodeTexture, formatName } from "./reader/src/texture.js";

const PIXEL_BUDGET = 67108864;

function refusal(e, name) {
  // A record that does not decode names its field, as the reader does.
  if (typeof e?.description === "string" && !e.kind) return `${name}: Binary read error: ${e.description}`;
  return e?.message ?? String(e);
}

self.onmessage = async ({ data }) => {
  const { id, record, name } = data;
  try {
    const t = unpackTexture(record);
    if (t.width * t.height > PIXEL_BUDGET)
      throw new Error(`the picture of ${name} would be ${t.width} x ${t.height} pixels, more than the ${PIXEL_BUDGET} allowed`);
    const { width, height, rgba } = decodeTexture(t, parseInt(name.split(":0x").pop(), 16));
    const canvas = new OffscreenCanvas(width, height);
    canvas.getContext("2d").putImageData(new ImageData(rgba, width, height), 0, 0);
    const blob = await canvas.convertToBlob({ type: "image/png" });
    self.postMessage({ id, blob, width, height, format: formatName(t.format) });
  } catch (e) {
    self.postMessage({ id, error: refusal(e, name) });
  }
};
