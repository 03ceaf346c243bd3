// The page: opens files, hands them to the worker, shows what comes back.
'use strict';

const MAX_PIXELS = 67108864;
const $ = (id) => document.getElementById(id);
const sjis = new TextDecoder('shift_jis');

const state = {
  items: [], // {name, kind, width, height, rgba (Uint8ClampedArray), info, thumb}
  current: -1,
  mode: 'fit',
  zoom: 1,
  saver: 'glimcon web',
  pending: 0,
};

// --- The worker, one request at a time per id ---------------------------

let worker = null;
let nextId = 1;
const waiting = new Map();

function startWorker() {
  worker = new Worker('worker.js');
  worker.onmessage = (ev) => {
    const w = waiting.get(ev.data.id);
    if (!w) return;
    waiting.delete(ev.data.id);
    if (ev.data.fatal) {
      worker.terminate();
      worker = null;
      for (const other of waiting.values()) other.reject(new Error('the decoder stopped'));
      waiting.clear();
    }
    if (ev.data.ok) w.resolve(ev.data);
    else w.reject(new Error(ev.data.error));
  };
  // A worker that died (out of memory, a trap) takes its requests with it;
  // the next request gets a fresh one.
  worker.onerror = (ev) => {
    ev.preventDefault();
    const lost = [...waiting.values()];
    waiting.clear();
    worker.terminate();
    worker = null;
    for (const w of lost) w.reject(new Error(`the decoder stopped: ${ev.message || 'unknown error'}`));
  };
}

function ask(op, data, transfer = []) {
  if (!worker) startWorker();
  const id = nextId++;
  return new Promise((resolve, reject) => {
    waiting.set(id, { resolve, reject });
    worker.postMessage({ id, op, ...data }, transfer);
  });
}

// --- Messages and progress ------------------------------------------------

function message(text, kind = 'error') {
  const li = document.createElement('li');
  li.className = kind;
  li.textContent = text;
  $('messages').append(li);
  li.scrollIntoView({ block: 'nearest' });
  return li;
}

function setPending(n, done, total) {
  state.pending = n;
  document.body.dataset.pending = String(n);
  const box = $('progress-box');
  box.hidden = n === 0 || total < 2;
  $('progress').max = total || 1;
  $('progress').value = done;
  $('progress-text').textContent = n ? `Decoding ${done + 1} of ${total}` : '';
}

// --- Opening ----------------------------------------------------------------

let queue = Promise.resolve();
let queued = 0;
let finished = 0;

function openFiles(files) {
  const list = [...files];
  if (!list.length) return;
  queued += list.length;
  setPending(queued - finished, finished, queued);
  let firstNew = -1;
  for (const file of list) {
    queue = queue.then(async () => {
      const index = await openOne(file);
      if (firstNew < 0 && index >= 0) {
        firstNew = index;
        select(index);
      }
      finished++;
      if (finished === queued) {
        queued = finished = 0;
        setPending(0, 0, 0);
      } else {
        setPending(queued - finished, finished, queued);
      }
    });
  }
}

function displayName(file) {
  return file.webkitRelativePath || file.relativePath || file.name;
}

async function openOne(file) {
  const name = displayName(file);
  try {
    const bytes = await file.arrayBuffer();
    const r = await ask('decode', { bytes }, [bytes]);
    const item = {
      name,
      kind: r.kind,
      width: r.width,
      height: r.height,
      rgba: new Uint8ClampedArray(r.rgba),
      info: r.info,
    };
    state.items.push(item);
    addThumb(item, state.items.length - 1);
    return state.items.length - 1;
  } catch (e) {
    message(`${name}: ${e.message}`);
    return -1;
  }
}

// A dropped folder arrives as entries to walk.
async function filesOfEntry(entry, path, out) {
  if (entry.isFile) {
    const file = await new Promise((res, rej) => entry.file(res, rej));
    file.relativePath = path + file.name;
    out.push(file);
  } else if (entry.isDirectory) {
    const reader = entry.createReader();
    for (;;) {
      const batch = await new Promise((res, rej) => reader.readEntries(res, rej));
      if (!batch.length) break;
      for (const e of batch) await filesOfEntry(e, path + entry.name + '/', out);
    }
  }
}

async function dropped(dt) {
  const entries = [...dt.items].map((i) => (i.webkitGetAsEntry ? i.webkitGetAsEntry() : null));
  if (entries.every((e) => e)) {
    const files = [];
    for (const e of entries) {
      try {
        await filesOfEntry(e, '', files);
      } catch (err) {
        message(`${e.name}: cannot be read: ${err.message}`);
      }
    }
    files.sort((a, b) => a.relativePath.localeCompare(b.relativePath));
    openFiles(files);
  } else {
    openFiles(dt.files);
  }
}

// --- Thumbnails and selection -----------------------------------------------

function pictureCanvas(item) {
  const c = document.createElement('canvas');
  c.width = item.width;
  c.height = item.height;
  c.getContext('2d').putImageData(new ImageData(item.rgba, item.width, item.height), 0, 0);
  return c;
}

function addThumb(item, index) {
  const li = document.createElement('li');
  li.setAttribute('role', 'option');
  li.setAttribute('aria-selected', 'false');
  li.id = `item-${index}`;
  li.dataset.index = String(index);
  li.dataset.name = item.name;
  li.title = `${item.name} (${item.width} × ${item.height})`;
  const c = document.createElement('canvas');
  const scale = Math.min(80 / item.width, 60 / item.height, 1);
  c.width = Math.max(1, Math.round(item.width * scale));
  c.height = Math.max(1, Math.round(item.height * scale));
  const ctx = c.getContext('2d');
  ctx.imageSmoothingQuality = 'high';
  ctx.drawImage(pictureCanvas(item), 0, 0, c.width, c.height);
  const label = document.createElement('span');
  label.textContent = item.name.split('/').pop();
  li.append(c, label);
  li.addEventListener('click', () => select(index));
  $('strip').append(li);
  $('hint').hidden = true;
}

function select(index) {
  if (index < 0 || index >= state.items.length) return;
  const old = $(`item-${state.current}`);
  if (old) old.setAttribute('aria-selected', 'false');
  state.current = index;
  const li = $(`item-${index}`);
  li.setAttribute('aria-selected', 'true');
  li.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  $('strip').setAttribute('aria-activedescendant', li.id);
  show(state.items[index]);
}

function show(item) {
  const canvas = $('picture');
  canvas.width = item.width;
  canvas.height = item.height;
  canvas.getContext('2d').putImageData(new ImageData(item.rgba, item.width, item.height), 0, 0);
  canvas.dataset.name = item.name;
  canvas.setAttribute('role', 'img');
  canvas.setAttribute('aria-label', item.name);
  const kinds = { pic2: 'PIC2', cg: 'raw CG picture', other: 'picture' };
  $('caption').textContent = `${item.name}: ${item.width} × ${item.height}, ${kinds[item.kind]}`;
  $('viewer').hidden = false;
  $('save').hidden = false;
  $('depth').value = item.kind === 'cg' ? '15' : '24';
  showHeader(item);
  layout();
}

// --- The view -----------------------------------------------------------------

function layout() {
  const item = state.items[state.current];
  if (!item) return;
  const canvas = $('picture');
  const stage = $('stage');
  stage.className = state.mode;
  $('fit').setAttribute('aria-pressed', String(state.mode === 'fit'));
  $('actual').setAttribute('aria-pressed', String(state.mode === 'actual'));
  let scale = state.zoom;
  if (state.mode === 'fit') {
    const room = stage.clientWidth - 2;
    const tall = window.innerHeight * 0.74;
    scale = Math.min(room / item.width, tall / item.height);
    // Small pictures grow by whole steps, so that every pixel stays square.
    if (scale >= 1) scale = Math.max(1, Math.floor(scale));
  }
  canvas.style.width = `${Math.max(1, Math.round(item.width * scale))}px`;
  canvas.style.height = `${Math.max(1, Math.round(item.height * scale))}px`;
}

// --- The header, as pic2tool info shows it ----------------------------------------

function text(bytes) {
  let end = bytes.length;
  while (end > 0 && (bytes[end - 1] === 0x20 || bytes[end - 1] === 0)) end--;
  return sjis.decode(bytes.subarray(0, end));
}

function hex(v, digits) {
  return '0x' + v.toString(16).toUpperCase().padStart(digits, '0');
}

function utc(t) {
  return new Date(t * 1000).toISOString().replace('T', ' ').replace(/\.\d+Z$/, ' UTC');
}

function tagText(tag) {
  return [...tag].map((b) => (b >= 0x21 && b < 0x7f ? String.fromCharCode(b) : '\\x' + hex(b, 2).slice(2))).join('');
}

function showHeader(item) {
  const dl = $('header');
  dl.replaceChildren();
  const tbody = $('blocks').tBodies[0];
  tbody.replaceChildren();
  const info = item.info;
  $('details').hidden = false;
  const row = (k, v) => {
    const dt = document.createElement('dt');
    dt.textContent = k;
    const dd = document.createElement('dd');
    dd.textContent = v;
    dd.dataset.field = k;
    dl.append(dt, dd);
  };
  row('file', item.name);
  if (!info) {
    row('kind', item.kind === 'cg' ? 'raw CG picture (size from the file size)' : 'picture read by the browser');
    row('size', `${item.width} x ${item.height}`);
    $('blocks-box').hidden = true;
    return;
  }
  row('author', text(info.author));
  row('file name', text(info.fileName));
  row('text line', text(info.textLine));
  row('saver', text(info.saver));
  row('time', utc(info.time));
  row('depth', String(info.depth));
  row('size', `${info.width} x ${info.height}`);
  row('flags', hex(info.flags, 4) + (info.flags & 1 ? ' (palette)' : ''));
  row('user word', `${info.userWord} (${hex(info.userWord, 4)})`);
  row('aux', `${info.aux1}, ${info.aux2}`);
  row('data offset', String(info.dataOffset));
  row('prefix', info.prefixed ? '128 bytes' : 'none');
  if (info.flags & 1) {
    const cut = info.paletteStated > info.paletteCount ? ` (the first ${info.paletteCount} read)` : '';
    row('palette', `${info.paletteStated} entries${cut}, bits ${info.paletteBits}`);
  } else {
    row('palette', 'none');
  }
  if (info.comment === null) {
    row('comment', 'none');
  } else {
    const lf = [];
    for (let i = 0; i < info.comment.length; i++)
      if (!(info.comment[i] === 0x0d && info.comment[i + 1] === 0x0a)) lf.push(info.comment[i]);
    row('comment', sjis.decode(new Uint8Array(lf)));
  }
  row('blocks', String(info.blocks.length) + (info.walkError ? ` (then: ${info.walkError})` : ''));
  $('blocks-box').hidden = info.blocks.length === 0;
  info.blocks.forEach((b, i) => {
    const tr = document.createElement('tr');
    const cells = b.known
      ? [i + 1, tagText(b.tag), `${b.x}, ${b.y}`, `${b.width} x ${b.height}`, b.size,
        b.flags & 1 ? hex(b.transparent, info.depth === 15 ? 4 : 6) : 'none']
      : [i + 1, tagText(b.tag), '-', '-', b.size, '(unknown tag)'];
    cells.forEach((v, c) => {
      const td = document.createElement('td');
      td.textContent = String(v);
      if (c === 0 || c === 4) td.className = 'num';
      tr.append(td);
    });
    tbody.append(tr);
  });
}

// --- Saving ---------------------------------------------------------------------------

function stem(name) {
  const base = name.split('/').pop();
  const dot = base.indexOf('.');
  return dot > 0 ? base.slice(0, dot) : base;
}

function download(blob, name) {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(blob);
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 60000);
}

function pngOf(item) {
  return new Promise((resolve, reject) => {
    pictureCanvas(item).toBlob((b) => (b ? resolve(b) : reject(new Error('the PNG could not be made'))), 'image/png');
  });
}

async function savePng(item) {
  try {
    download(await pngOf(item), stem(item.name) + '.png');
  } catch (e) {
    message(`${item.name}: ${e.message}`);
  }
}

async function savePic2(ev) {
  ev.preventDefault();
  const item = state.items[state.current];
  if (!item) return;
  const when = $('time').value;
  let time = null;
  if (when) {
    const ms = Date.parse(when.length === 16 ? when + ':00Z' : when + 'Z');
    if (!Number.isFinite(ms) || ms < 0 || ms / 1000 > 4294967295) {
      message(`time ${when}: not a time a PIC2 file can hold`);
      return;
    }
    time = Math.floor(ms / 1000);
  }
  const comment = $('comment').value;
  const rgba = item.rgba.slice().buffer;
  const button = $('save-pic2');
  button.disabled = true;
  try {
    const r = await ask('encode', {
      rgba,
      width: item.width,
      height: item.height,
      codec: $('codec').value,
      depth: Number($('depth').value),
      author: $('author').value,
      textLine: $('text-line').value,
      comment: comment === '' ? null : comment,
      fileName: stem(item.name),
      saver: state.saver,
      time,
    }, [rgba]);
    download(new Blob([r.bytes], { type: 'image/x-pic2' }), stem(item.name) + '.p2');
  } catch (e) {
    message(`${item.name}: not saved: ${e.message}`);
  } finally {
    button.disabled = false;
  }
}

// --- Wiring -----------------------------------------------------------------------------

function move(step) {
  if (!state.items.length) return;
  const n = state.items.length;
  select(Math.min(n - 1, Math.max(0, (state.current < 0 ? 0 : state.current) + step)));
}

function init() {
  for (const id of ['files', 'folder']) {
    $(id).addEventListener('change', (ev) => {
      openFiles(ev.target.files);
      ev.target.value = '';
    });
    // The labels stand for the hidden inputs: Enter and Space open them too.
    const label = document.querySelector(`label[for="${id}"]`);
    label.tabIndex = 0;
    label.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter' || ev.key === ' ') {
        ev.preventDefault();
        $(id).click();
      }
    });
  }
  // The whole window takes drops, however little of it the page fills.
  const drop = $('drop');
  window.addEventListener('dragover', (ev) => {
    ev.preventDefault();
    drop.classList.add('dragging');
  });
  window.addEventListener('dragleave', () => drop.classList.remove('dragging'));
  window.addEventListener('drop', (ev) => {
    ev.preventDefault();
    drop.classList.remove('dragging');
    dropped(ev.dataTransfer);
  });
  $('strip').addEventListener('keydown', (ev) => {
    const keys = { ArrowLeft: -1, ArrowUp: -1, ArrowRight: 1, ArrowDown: 1, Home: -Infinity, End: Infinity };
    if (!(ev.key in keys)) return;
    ev.preventDefault();
    const step = keys[ev.key];
    if (Number.isFinite(step)) move(step);
    else select(step < 0 ? 0 : state.items.length - 1);
  });
  $('prev').addEventListener('click', () => move(-1));
  $('next').addEventListener('click', () => move(1));
  $('fit').addEventListener('click', () => {
    state.mode = 'fit';
    layout();
  });
  $('actual').addEventListener('click', () => {
    state.mode = 'actual';
    layout();
  });
  $('zoom').addEventListener('change', () => {
    state.zoom = Number($('zoom').value);
    state.mode = 'actual';
    layout();
  });
  $('save-png').addEventListener('click', () => {
    const item = state.items[state.current];
    if (item) savePng(item);
  });
  $('save-all-png').addEventListener('click', async () => {
    for (const item of state.items) await savePng(item);
  });
  $('pic2-form').addEventListener('submit', savePic2);
  window.addEventListener('resize', layout);
  setPending(0, 0, 0);
  ask('version', {}).then(
    (r) => {
      state.saver = `glimcon web ${r.version}`;
      $('saver').textContent = state.saver;
      document.body.dataset.ready = 'true';
    },
    (e) => {
      message(`The decoder did not start: ${e.message}`);
      document.body.dataset.ready = 'failed';
    },
  );
}

init();
