'use strict';
// The status line as a user sees it, from its pixels at 2x: no part drawn
// over another at any length, names drawn as written and truncated where
// they do not fit, even spaces around the dot, right edges that align,
// emoji drawn, and the light and dark menus.
const test = require('node:test');
const assert = require('node:assert/strict');
const { scenario, decodePng, inkColumns, isAccent } = require('./helpers.js');

const SCALE = 2;
const WORDS = ['loading', 'downloading', 'generating'];
const PARTS = ['model', 'phase', 'detail', 'ring'];

// Places the line and, for each state, renders each of its four parts
// alone, the whole line, and reads its tree.
function renderStates(states, { words = WORDS, appearance = null } = {}) {
  const seen = scenario(`
    mb.configureTrayStatus(${JSON.stringify(words)});
    const menu = host.createMenu('tray');
    ${appearance ? `host.setMenuAppearance(menu, ${JSON.stringify(appearance)});` : ''}
    mb.expectTrayStatus(0);
    host.addItem(menu, 0, 'status');
    const view = host.itemView(menu, 0);
    return ${JSON.stringify(states)}.map((s) => {
      mb.updateTrayStatus(s.model, s.phase, s.fraction === 'Infinity' ? Infinity : s.fraction, s.text);
      const tree = host.describeView(view);
      return {
        width: tree.frame.width,
        parts: [0, 1, 2, 3].map((i) => host.renderSubview(view, i, ${SCALE}).toString('base64')),
        whole: host.renderView(view, ${SCALE}, true).toString('base64'),
        hidden: tree.subviews.map((v) => v.hidden),
      };
    });
  `, { timeout: 180000 });
  return seen.map((s) => ({
    ...s,
    parts: s.parts.map((png) => decodePng(Buffer.from(png, 'base64'))),
    whole: decodePng(Buffer.from(s.whole, 'base64')),
  }));
}

const LONG_MODEL = 'Hermes-' + 'mixtral-8x22b-instruct-'.repeat(12) + 'q4_K_M';
const LONG_PHASE = 'defragmenting-the-weights-cache-' + 'x'.repeat(60);

const ROWS = [
  { name: 'known words', model: 'mistral-7b-instruct', phase: 'generating', fraction: 0.42, text: null },
  { name: 'a phase not among the words', model: 'mistral-7b', phase: 'quantizing-layers', fraction: 0.42, text: null },
  { name: 'a phase far past its room', model: 'm', phase: LONG_PHASE, fraction: 0.5, text: null },
  { name: 'a model name far past its room', model: LONG_MODEL, phase: 'loading', fraction: 0.99, text: null },
  { name: 'both long, spinning', model: LONG_MODEL, phase: LONG_PHASE, fraction: null, text: null },
  { name: 'the largest percentage', model: LONG_MODEL, phase: LONG_PHASE, fraction: 'Infinity', text: null },
  { name: 'a long text at the edge', model: LONG_MODEL, phase: LONG_PHASE, fraction: 0.3, text: 'waiting for 12 other downloads to finish first' },
  { name: 'an empty model and phase', model: '', phase: '', fraction: null, text: '2 ahead' },
  { name: 'an emoji in the name', model: 'llama-\u{1F999}-3.1-8b', phase: 'generating', fraction: 0.5, text: null },
];

test('no two parts of the line share a pixel column, whatever the lengths', async (t) => {
  const rendered = renderStates(ROWS);
  for (const [i, row] of ROWS.entries()) {
    await t.test(row.name, () => {
      const { parts, hidden, width } = rendered[i];
      const columns = parts.map((image) => new Set(inkColumns(image)));
      PARTS.forEach((part, p) => {
        if (!hidden[p] && !(part === 'model' && row.model === '')) assert.ok(columns[p].size > 0, `${part} is drawn`);
        for (const x of columns[p]) assert.ok(x >= 0 && x < width * SCALE, `${part} inside the line`);
      });
      for (let a = 0; a < PARTS.length; a++) {
        for (let b = a + 1; b < PARTS.length; b++) {
          const shared = [...columns[a]].filter((x) => columns[b].has(x));
          assert.deepEqual(shared, [], `${PARTS[a]} and ${PARTS[b]} overlap`);
        }
      }
      // Left to right: model, phase, then the right end.
      const last = (p) => Math.max(...columns[p]);
      const first = (p) => Math.min(...columns[p]);
      if (row.model !== '') assert.ok(last(0) < first(1), 'the phase follows the model name');
      if (!hidden[2]) assert.ok(last(1) < first(2), 'the detail follows the phase');
    });
  }
});

// Ink columns split into runs where a gap of at least minimum empty columns
// lies between them; each run as [first, last].
function runs(columns, minimum = 1) {
  const result = [];
  for (const x of columns) {
    if (result.length > 0 && x - result[result.length - 1][1] <= minimum) result[result.length - 1][1] = x;
    else result.push([x, x]);
  }
  return result;
}

// How tall the ink of a run of columns stands, in pixel rows.
function inkHeight(image, [from, to]) {
  let top = image.height, bottom = -1;
  for (let x = from; x <= to; x++) {
    for (let y = 0; y < image.height; y++) {
      if (image.pixel(x, y).a > 24) { top = Math.min(top, y); bottom = Math.max(bottom, y); }
    }
  }
  return bottom - top + 1;
}

test('a long model name keeps its first and last letters, a long phase ends in an ellipsis', () => {
  const model = 'H' + 'model-name-'.repeat(40) + 'H';
  const [state] = renderStates([{ model, phase: LONG_PHASE, fraction: 0.5, text: null }]);
  const [modelImage, phaseImage] = state.parts;
  const modelRuns = runs(inkColumns(modelImage));
  const phaseRuns = runs(inkColumns(phaseImage));
  const capital = inkHeight(modelImage, modelRuns[0]);
  assert.ok(capital >= 18, `the first letter is a capital (${capital} px)`);
  assert.equal(inkHeight(modelImage, modelRuns[modelRuns.length - 1]), capital, 'the name still ends in its last letter');
  // The middle holds the ellipsis: three dots, each as low as a dot.
  const dots = modelRuns.filter((r) => inkHeight(modelImage, r) <= 4);
  assert.ok(dots.length >= 3, 'an ellipsis inside the name');
  const end = phaseRuns.slice(-3);
  assert.deepEqual(end.map((r) => inkHeight(phaseImage, r) <= 4), [true, true, true], 'the phase ends in three dots');
});

test('a model name is drawn as written, without the font\'s alternates', () => {
  const [plain, times] = renderStates([
    { model: 'mixtral-8x22b', phase: 'loading', fraction: 0.5, text: null },
    { model: 'mixtral-8\u00d722b', phase: 'loading', fraction: 0.5, text: null },
  ]);
  // With contextual alternates an x between digits turns into the
  // multiplication sign, and both names would draw the same pixels.
  assert.equal(plain.parts[0].data.equals(times.parts[0].data), false);
});

test('the dot sits with the same space on either side', async (t) => {
  const pairs = [
    ['mistral-7b-instruct', 'generating'],
    ['llama-3.1-8b', 'loading'],
    ['phi-3-mini', 'downloading'],
    ['Qwen2.5-Coder', 'queued'],
  ];
  const rendered = renderStates(pairs.map(([model, phase]) => ({ model, phase, fraction: 0.5, text: null })));
  for (const [i, [model, phase]] of pairs.entries()) {
    await t.test(`${model} · ${phase}`, () => {
      const [modelImage, phaseImage] = rendered[i].parts;
      const nameEnd = Math.max(...inkColumns(modelImage));
      const [dot, word] = runs(inkColumns(phaseImage));
      const before = dot[0] - nameEnd - 1;
      const after = word[0] - dot[1] - 1;
      assert.ok(before > 0 && after > 0);
      assert.ok(Math.abs(before - after) <= 1, `${before} px before the dot, ${after} px after it`);
    });
  }
});

test('a text in place of the ring ends where the ring ends', async (t) => {
  const states = [
    { model: 'mistral-7b', phase: 'loading', fraction: 0.5, text: null },
    { model: 'mistral-7b', phase: 'downloading', fraction: 1, text: '4.2 GB' },
    { model: 'mistral-7b', phase: 'generating', fraction: null, text: 'done' },
    { model: 'mistral-7b', phase: 'queued', fraction: null, text: '2 ahead' },
  ];
  const [ring, ...texts] = renderStates(states);
  const ringEdge = ring.width * SCALE - Math.max(...inkColumns(ring.parts[3]));
  for (const [i, state] of texts.entries()) {
    await t.test(states[i + 1].text, () => {
      const textEdge = state.width * SCALE - Math.max(...inkColumns(state.parts[2]));
      // Text aligns by its advance, as everywhere on the platform: what
      // is left is the last letter's own side bearing, under a point.
      assert.ok(Math.abs(textEdge - ringEdge) <= 2, `text ends ${textEdge} px from the edge, the ring ${ringEdge} px`);
    });
  }
});

test('an emoji in a model name is drawn in colour, not as an empty box', () => {
  const [state] = renderStates([{ model: 'llama-\u{1F999}', phase: 'loading', fraction: 0.5, text: null }]);
  const image = state.parts[0];
  let coloured = 0;
  for (let y = 0; y < image.height; y++) {
    for (let x = 0; x < image.width; x++) {
      const { r, g, b, a } = image.pixel(x, y);
      if (a > 200 && Math.max(r, g, b) - Math.min(r, g, b) > 60) coloured++;
    }
  }
  assert.ok(coloured > 20, `${coloured} coloured pixels`);
});

// Luminance of an opaque pixel, 0 to 255.
const luminance = ({ r, g, b }) => 0.2126 * r + 0.7152 * g + 0.0722 * b;

test('a dark menu draws the line light on dark, a light menu dark on light', async (t) => {
  const state = { model: 'mistral-7b-instruct', phase: 'generating', fraction: 0.42, text: null };
  for (const appearance of ['light', 'dark']) {
    await t.test(appearance, () => {
      const [{ whole, parts }] = renderStates([state], { appearance });
      const background = luminance(whole.pixel(1, 1));
      // The darkest or lightest ink of the model name, against the background.
      const nameColumns = inkColumns(parts[0]);
      let text = background;
      for (const x of nameColumns) {
        for (let y = 0; y < whole.height; y++) {
          const l = luminance(whole.pixel(x, y));
          text = appearance === 'dark' ? Math.max(text, l) : Math.min(text, l);
        }
      }
      if (appearance === 'dark') {
        assert.ok(background < 80, `dark background (${background})`);
        assert.ok(text > background + 40, `lighter text (${text})`);
      } else {
        assert.ok(background > 200, `light background (${background})`);
        assert.ok(text < background - 40, `darker text (${text})`);
      }
      const ringColumns = inkColumns(parts[3]);
      let accent = 0;
      for (const x of ringColumns) {
        for (let y = 0; y < whole.height; y++) accent += isAccent(whole.pixel(x, y));
      }
      assert.ok(accent > 0, 'the arc keeps the accent colour');
    });
  }
});
