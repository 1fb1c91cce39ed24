'use strict';
// Shared by the menubadge suites: a fresh process per scenario (the add-on
// keeps its state for the life of the process, as the tray does), a PNG
// reader, where a picture holds ink, and the width of a line that has only
// ever shown one state, to compare others with.
const path = require('node:path');
const zlib = require('node:zlib');
const { spawnSync } = require('node:child_process');
const { nativeDir, menubadgePath } = require('../../scripts/lib/native.js');

const hostPath = path.join(nativeDir, 'menubadge-host.node');

// Runs body (the text of a function body) in a new Node process with
// `mb` (menubadge), `host` (the tray host) and `helpers` in scope; what
// the body returns comes back through JSON. A body may be async. The
// timeout only ends a child that hangs: under the sanitizers on a loaded
// machine, starting Node and the fonts alone takes tens of seconds.
function scenario(body, { args = [], timeout = 120000 } = {}) {
  const source = `
    const mb = require(${JSON.stringify(menubadgePath)});
    const host = require(${JSON.stringify(hostPath)});
    const helpers = require(${JSON.stringify(__filename)});
    (async () => { ${body} })().then(
      (value) => { process.stdout.write('\\n' + JSON.stringify({ value })); },
      (error) => { process.stdout.write('\\n' + JSON.stringify({ error: { name: error.name, message: error.message, code: error.code, stack: error.stack } })); });
  `;
  const result = spawnSync(process.execPath, [...args, '-e', source], { encoding: 'utf8', timeout });
  const lines = (result.stdout || '').trim().split('\n');
  let parsed;
  try { parsed = JSON.parse(lines[lines.length - 1]); } catch { parsed = undefined; }
  if (result.status !== 0 || parsed === undefined) {
    throw new Error(`scenario failed (status ${result.status}, signal ${result.signal}):\n${result.stdout}\n${result.stderr}`);
  }
  if (parsed.error) throw Object.assign(new Error(parsed.error.message), { scenario: parsed.error });
  return parsed.value;
}

// PNG (8-bit RGBA, or RGB when Cairo finds every pixel opaque) to
// { width, height, pixel(x, y) }.
function decodePng(buffer) {
  const signature = Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]);
  if (!buffer.subarray(0, 8).equals(signature)) throw new Error('not a PNG');
  let offset = 8, width = 0, height = 0, channels = 4;
  const data = [];
  while (offset < buffer.length) {
    const length = buffer.readUInt32BE(offset);
    const type = buffer.toString('latin1', offset + 4, offset + 8);
    const chunk = buffer.subarray(offset + 8, offset + 8 + length);
    if (type === 'IHDR') {
      width = chunk.readUInt32BE(0);
      height = chunk.readUInt32BE(4);
      if (chunk[8] !== 8 || (chunk[9] !== 6 && chunk[9] !== 2)) throw new Error('not 8-bit RGB or RGBA');
      channels = chunk[9] === 6 ? 4 : 3;
    } else if (type === 'IDAT') {
      data.push(chunk);
    }
    offset += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const pixels = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const a = x >= channels ? pixels[y * stride + x - channels] : 0;
      const b = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      const c = x >= channels && y > 0 ? pixels[(y - 1) * stride + x - channels] : 0;
      let value = line[x];
      if (filter === 1) value += a;
      else if (filter === 2) value += b;
      else if (filter === 3) value += (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        value += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      pixels[y * stride + x] = value & 0xff;
    }
  }
  return {
    width,
    height,
    data: pixels,
    pixel(x, y) {
      const i = Math.floor(y) * stride + Math.floor(x) * channels;
      return { r: pixels[i], g: pixels[i + 1], b: pixels[i + 2], a: channels === 4 ? pixels[i + 3] : 255 };
    },
  };
}

// The accent colour of the arc, as against the grey track and the empty
// background.
function isAccent({ r, g, b, a }) {
  return a > 100 && b > 150 && r < 100 && b - r > 100;
}

// The x of every pixel column that holds ink (any pixel more than faintly
// opaque) in a transparent picture, ascending.
function inkColumns(image, threshold = 24) {
  const columns = [];
  for (let x = 0; x < image.width; x++) {
    for (let y = 0; y < image.height; y++) {
      if (image.pixel(x, y).a > threshold) { columns.push(x); break; }
    }
  }
  return columns;
}

// The width of a status line in a fresh process that was configured with
// words and then shown one state, before and after it was placed.
function freshLineWidth({ words, model, phase = 'loading', fraction = null, text = null }) {
  return scenario(`
    mb.configureTrayStatus(${JSON.stringify(words)});
    mb.updateTrayStatus(${JSON.stringify(model)}, ${JSON.stringify(phase)}, ${JSON.stringify(fraction)},
      ${JSON.stringify(text)});
    const menu = host.createMenu('tray');
    mb.expectTrayStatus(0);
    host.addItem(menu, 0, 'status');
    return host.describeView(host.itemView(menu, 0)).frame.width;
  `);
}

module.exports = { hostPath, scenario, decodePng, isAccent, inkColumns, freshLineWidth };
