// Decodes and encodes off the page's thread: the library (pic2.js, pic2.wasm)
// for PIC2 files and raw CG pictures, the browser's own decoders for the rest.
'use strict';

importScripts('pic2.js');

// pic2_decode_rgba's limit: a header of a few bytes may declare 32767 x 32767.
const MAX_PIXELS = 67108864;
const DECODE_FULL_RANGE = 1;
const ERR_LIMIT = 259;

let M = null;
const ready = Pic2Module().then((m) => {
  M = m;
});

class Refusal extends Error {}

function cString(ptr) {
  if (!ptr) return null;
  const heap = M.HEAPU8;
  let end = ptr;
  while (heap[end]) end++;
  return heap.slice(ptr, end);
}

function words(code) {
  return new TextDecoder().decode(cString(M._pic2_strerror(code)));
}

// Copies bytes into the module's memory and NUL-terminates them.
function toHeap(bytes) {
  const ptr = M._malloc(bytes.length + 1);
  if (!ptr) throw new Refusal('not enough memory for the file');
  M.HEAPU8.set(bytes, ptr);
  M.HEAPU8[ptr + bytes.length] = 0;
  return ptr;
}

function utf8ToSjis(text, width, what) {
  const utf8 = new TextEncoder().encode(text);
  const inPtr = toHeap(utf8);
  const cap = utf8.length * 2 + 2;
  const outPtr = M._malloc(cap);
  try {
    const n = M._web_utf8_to_sjis(inPtr, width, outPtr, cap);
    if (n < 0) throw new Refusal(`the ${what} cannot be written in Shift_JIS`);
    return M.HEAPU8.slice(outPtr, outPtr + n);
  } finally {
    M._free(inPtr);
    M._free(outPtr);
  }
}

function hasMagic(u8, at) {
  return u8.length >= at + 4 && u8[at] === 0x50 && u8[at + 1] === 0x32 && u8[at + 2] === 0x44 &&
    u8[at + 3] === 0x54;
}

// The header, palette, comment and block list, as pic2tool info shows them.
// The header's integers are host values in the library's packed records.
function readInfo(h) {
  const hp = M._pic2_header(h);
  const heap = M.HEAPU8;
  const view = new DataView(heap.buffer, hp, 124);
  const bytes = (off, n) => heap.slice(hp + off, hp + off + n);
  const info = {
    author: bytes(4, 18),
    fileName: bytes(22, 8),
    textLine: bytes(32, 30),
    saver: bytes(64, 30),
    flags: view.getUint16(98, true),
    userWord: view.getUint16(100, true),
    time: view.getUint32(102, true),
    dataOffset: view.getUint32(106, true),
    depth: view.getInt16(110, true),
    aux1: view.getInt16(112, true),
    aux2: view.getInt16(114, true),
    width: view.getInt16(116, true),
    height: view.getInt16(118, true),
    prefixed: M._pic2_is_prefixed(h) !== 0,
    paletteStated: M._pic2_palette_stated(h),
    paletteCount: M._pic2_palette_count(h),
    paletteBits: M._pic2_palette_bits(h),
    comment: null,
    blocks: [],
    walkError: null,
  };
  const comment = cString(M._pic2_comment(h));
  if (comment && info.dataOffset > 124 + (info.flags & 1 ? 3 + 3 * info.paletteStated : 0))
    info.comment = comment;
  for (let r = M._pic2_first_block(h); r !== 0; r = M._pic2_next_block(h)) {
    if (r < 0) {
      info.walkError = words(M._pic2_last_error());
      break;
    }
    const bp = M._pic2_block(h);
    const b = new DataView(M.HEAPU8.buffer, bp, 26);
    const tag = M.HEAPU8.slice(bp, bp + 4);
    info.blocks.push({
      tag,
      known: r === 1,
      size: b.getUint32(4, true),
      flags: b.getUint16(8, true),
      width: b.getInt16(10, true),
      height: b.getInt16(12, true),
      x: b.getInt16(14, true),
      y: b.getInt16(16, true),
      transparent: b.getUint32(18, true),
    });
  }
  return info;
}

function decodePic2(u8) {
  const data = toHeap(u8);
  const sizes = M._malloc(8);
  let h = 0;
  let rgba = 0;
  try {
    h = M._pic2_open_memory(data, u8.length);
    if (!h) throw new Refusal(words(M._pic2_last_error()));
    const info = readInfo(h);
    M._pic2_close(h);
    // pic2_decode_rgba starts from a freshly opened handle.
    h = M._pic2_open_memory(data, u8.length);
    if (!h || M._pic2_canvas_size(h, sizes, sizes + 4) !== 0)
      throw new Refusal(words(M._pic2_last_error()));
    const width = M.HEAP32[sizes >> 2];
    const height = M.HEAP32[(sizes >> 2) + 1];
    if (width * height > MAX_PIXELS)
      throw new Refusal(`${width} x ${height} is more than the ${MAX_PIXELS} pixels allowed`);
    if (width <= 0 || height <= 0) throw new Refusal(`the picture is ${width} x ${height}: no pixels`);
    rgba = M._malloc(width * height * 4);
    if (!rgba) throw new Refusal(`not enough memory for ${width} x ${height} pixels`);
    if (M._pic2_decode_rgba(h, rgba, width * 4, DECODE_FULL_RANGE, MAX_PIXELS) !== 0) {
      const code = M._pic2_last_error();
      throw new Refusal(code === ERR_LIMIT ? `${width} x ${height} is too many pixels` : words(code));
    }
    const pixels = M.HEAPU8.slice(rgba, rgba + width * height * 4);
    return { kind: 'pic2', width, height, rgba: pixels.buffer, info };
  } finally {
    if (h) M._pic2_close(h);
    M._free(rgba);
    M._free(sizes);
    M._free(data);
  }
}

function decodeCg(u8, width, height) {
  const data = toHeap(u8);
  const rgba = M._malloc(width * height * 4);
  try {
    if (!rgba) throw new Refusal(`not enough memory for ${width} x ${height} pixels`);
    M._web_cg_rgba(data, width * height, rgba, 1);
    const pixels = M.HEAPU8.slice(rgba, rgba + width * height * 4);
    return { kind: 'cg', width, height, rgba: pixels.buffer, info: null };
  } finally {
    M._free(rgba);
    M._free(data);
  }
}

// The size a PNG, GIF, BMP, JPEG or WebP file declares, read before the
// browser's decoder allocates anything; null for other files.
function declaredSize(u8) {
  const v = new DataView(u8.buffer, u8.byteOffset, u8.byteLength);
  const n = u8.length;
  const ascii = (at, s) => n >= at + s.length && [...s].every((c, i) => u8[at + i] === c.charCodeAt(0));
  if (n >= 24 && ascii(1, 'PNG') && ascii(12, 'IHDR')) return [v.getUint32(16), v.getUint32(20)];
  if (n >= 10 && ascii(0, 'GIF8')) return [v.getUint16(6, true), v.getUint16(8, true)];
  if (n >= 26 && ascii(0, 'BM')) return [Math.abs(v.getInt32(18, true)), Math.abs(v.getInt32(22, true))];
  if (n >= 30 && ascii(0, 'RIFF') && ascii(8, 'WEBP')) {
    if (ascii(12, 'VP8X')) return [1 + (v.getUint32(24, true) & 0xffffff), 1 + (v.getUint32(27, true) & 0xffffff)];
    if (ascii(12, 'VP8L')) {
      const bits = v.getUint32(21, true);
      return [1 + (bits & 0x3fff), 1 + ((bits >>> 14) & 0x3fff)];
    }
    if (ascii(12, 'VP8 ')) return [v.getUint16(26, true) & 0x3fff, v.getUint16(28, true) & 0x3fff];
  }
  if (n >= 4 && u8[0] === 0xff && u8[1] === 0xd8) {
    for (let at = 2; at + 9 <= n && u8[at] === 0xff;) {
      const marker = u8[at + 1];
      if (marker === 0xff) { at++; continue; }
      if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc)
        return [v.getUint16(at + 7), v.getUint16(at + 5)];
      at += 2 + v.getUint16(at + 2);
    }
  }
  return null;
}

async function decodeOther(u8) {
  const declared = declaredSize(u8);
  if (declared && declared[0] * declared[1] > MAX_PIXELS)
    throw new Refusal(`${declared[0]} x ${declared[1]} is more than the ${MAX_PIXELS} pixels allowed`);
  let bitmap;
  try {
    bitmap = await createImageBitmap(new Blob([u8]), {
      colorSpaceConversion: 'none',
      premultiplyAlpha: 'none',
    });
  } catch (e) {
    throw new Refusal('not a PIC2 file, a raw CG picture of a known size, nor a picture this browser reads');
  }
  const { width, height } = bitmap;
  if (width * height > MAX_PIXELS) {
    bitmap.close();
    throw new Refusal(`${width} x ${height} is more than the ${MAX_PIXELS} pixels allowed`);
  }
  const canvas = new OffscreenCanvas(width, height);
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  ctx.drawImage(bitmap, 0, 0);
  bitmap.close();
  const pixels = ctx.getImageData(0, 0, width, height).data;
  return { kind: 'other', width, height, rgba: pixels.buffer, info: null };
}

async function decode(req) {
  const u8 = new Uint8Array(req.bytes);
  if (hasMagic(u8, 0) || hasMagic(u8, 128)) return decodePic2(u8);
  const cg = M._web_cg_size(u8.length) >>> 0;
  if (cg) return decodeCg(u8, cg >>> 16, cg & 0xffff);
  return decodeOther(u8);
}

// One block of the whole picture at 0, 0, as pic2tool encode writes it.
function encode(req) {
  const { width, height, codec, depth } = req;
  if (width < 1 || height < 1 || width > 32767 || height > 32767)
    throw new Refusal(`a PIC2 block cannot be ${width} x ${height}`);
  const texts = [
    utf8ToSjis(req.saver, 30, 'saver'),
    utf8ToSjis(req.fileName, 0, 'file name'),
    utf8ToSjis(req.textLine, 30, 'text line'),
    req.comment === null ? null : utf8ToSjis(req.comment, 0, 'comment'),
    utf8ToSjis(req.author, 18, 'author'),
  ].map((t) => (t === null ? 0 : toHeap(t)));
  const [saver, fileName, textLine, comment, author] = texts;
  const tag = toHeap(new TextEncoder().encode(codec));
  const pixels = toHeap(new Uint8Array(req.rgba));
  const sink = M._web_sink_new();
  let h = 0;
  try {
    M._pic2_set_saver(saver, depth, -1, -1, 0, 0, 0);
    h = M._web_create(sink, fileName, textLine, comment, author, 0);
    if (!h) throw new Refusal(words(M._pic2_last_error()));
    if (req.time !== null) M._pic2_set_time(h, req.time >>> 0);
    const r = M._pic2_write_rgba(h, tag, 0, 0, width, height, pixels, width * 4, 4, 0);
    const closed = M._pic2_close(h);
    h = 0;
    if (r !== 0 || closed !== 0) throw new Refusal(words(M._pic2_last_error()));
    const data = M._web_sink_data(sink);
    const out = M.HEAPU8.slice(data, data + M._web_sink_size(sink));
    return { bytes: out.buffer };
  } finally {
    if (h) M._pic2_close(h);
    M._web_sink_free(sink);
    M._free(pixels);
    M._free(tag);
    for (const t of texts) if (t) M._free(t);
  }
}

// The best of `runs` decodes of one PIC2 file, in milliseconds, for the
// benchmark: open from memory and pic2_decode_rgba, as a native caller does.
function time(req) {
  const u8 = new Uint8Array(req.bytes);
  const data = toHeap(u8);
  const sizes = M._malloc(8);
  let best = Infinity;
  let rgba = 0;
  try {
    for (let i = 0; i < req.runs; i++) {
      const t0 = performance.now();
      const h = M._pic2_open_memory(data, u8.length);
      if (!h || M._pic2_canvas_size(h, sizes, sizes + 4) !== 0)
        throw new Refusal(words(M._pic2_last_error()));
      const w = M.HEAP32[sizes >> 2];
      const ht = M.HEAP32[(sizes >> 2) + 1];
      if (!rgba) rgba = M._malloc(w * ht * 4);
      const r = M._pic2_decode_rgba(h, rgba, w * 4, DECODE_FULL_RANGE, MAX_PIXELS);
      M._pic2_close(h);
      if (r !== 0) throw new Refusal(words(M._pic2_last_error()));
      best = Math.min(best, performance.now() - t0);
    }
    return { ms: best };
  } finally {
    M._free(rgba);
    M._free(sizes);
    M._free(data);
  }
}

function version() {
  return { version: new TextDecoder().decode(cString(M._pic2_version())) };
}

const ops = { decode, encode, time, version };

self.onmessage = async (ev) => {
  const { id, op } = ev.data;
  try {
    await ready;
    const result = await ops[op](ev.data);
    const transfer = [result.rgba, result.bytes].filter((b) => b);
    self.postMessage({ id, ok: true, ...result }, transfer);
  } catch (e) {
    if (e instanceof Refusal) {
      self.postMessage({ id, ok: false, error: e.message });
    } else {
      // A trap leaves the module in no state to go on: the page starts a
      // fresh worker for the next file.
      self.postMessage({ id, ok: false, fatal: true, error: `failed: ${e && e.message ? e.message : e}` });
    }
  }
};
