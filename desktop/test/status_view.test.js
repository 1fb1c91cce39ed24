'use strict';
// The status line as the tray host sees it: which item takes the view,
// how it moves between menus, its width, its layout, and what the right
// end shows for each kind of update.
const test = require('node:test');
const assert = require('node:assert/strict');
const { scenario, decodePng, freshLineWidth } = require('./helpers.js');

const WORDS = ['loading', 'downloading', 'generating'];

// In every scenario: `tray()` gives a new menu with n plain items, `place`
// takes the view into item index of menu, `line(view)` reads the tree.
// Widths are compared with a line in a fresh process that only ever showed
// one state (freshLineWidth), never computed here from the layout's rules.
const PRELUDE = `
  const words = ${JSON.stringify(WORDS)};
  mb.configureTrayStatus(words);
  function tray(n) {
    const menu = host.createMenu('tray');
    for (let i = 0; i < n; i++) host.addItem(menu, i, 'item ' + i);
    return menu;
  }
  function place(menu, index) {
    mb.expectTrayStatus(index);
    host.addItem(menu, index, 'status');
    return host.itemView(menu, index);
  }
  function line(view) {
    const tree = host.describeView(view);
    const [modelName, phase, detail, ring] = tree.subviews;
    return { frame: tree.frame, mask: tree.autoresizingMask, modelName, phase, detail, ring,
      state: host.ringState(view) };
  }
`;

test('only an item added at the expected index takes the view, once per expectation', () => {
  const seen = scenario(`${PRELUDE}
    const menu = tray(0);
    host.addItem(menu, 0, 'before any expectation');
    mb.expectTrayStatus(2);
    host.addItem(menu, 1, 'wrong index');
    const beforeMatch = [0, 1].map((i) => host.itemView(menu, i) !== null);
    host.addItem(menu, 2, 'expected');
    host.addItem(menu, 2, 'again at the same index');
    const other = tray(3);
    const after = [0, 1, 2, 3].map((i) => host.itemView(menu, i) !== null);
    return { beforeMatch, after, otherMenu: [0, 1, 2].map((i) => host.itemView(other, i) !== null),
      texts: [host.describeView(host.itemView(menu, 3)).subviews[1].text] };
  `);
  assert.deepEqual(seen.beforeMatch, [false, false]);
  // The second item at index 2 pushed the taken one to index 3.
  assert.deepEqual(seen.after, [false, false, false, true]);
  assert.deepEqual(seen.otherMenu, [false, false, false]);
  assert.deepEqual(seen.texts, ['\u00b7 ']);
});

test('any menu matches: the item at the expected index of another menu takes the view', () => {
  const seen = scenario(`${PRELUDE}
    const first = tray(1);
    mb.expectTrayStatus(1);
    const second = tray(2);
    return [host.itemView(first, 0), host.itemView(second, 0), host.itemView(second, 1)].map((v) => v !== null);
  `);
  assert.deepEqual(seen, [false, false, true]);
});

test('the view moves to a new menu\'s item, as wide as what it shows', () => {
  const long = 'a-rather-long-model-name-7b';
  const seen = scenario(`${PRELUDE}
    mb.updateTrayStatus(${JSON.stringify(long)}, 'loading', 0.5, null);
    const first = tray(0);
    const old = place(first, 0);
    const wide = line(old).frame.width;
    mb.updateTrayStatus('tiny', 'loading', 0.5, null);
    const narrowed = line(old).frame.width;
    const second = tray(1);
    const moved = place(second, 1);
    return { wide, narrowed, moved: line(moved).frame.width, oldShows: host.itemView(first, 0),
      same: line(moved).modelName.text };
  `);
  const tiny = freshLineWidth({ words: WORDS, model: 'tiny', fraction: 0.5 });
  assert.equal(seen.wide, freshLineWidth({ words: WORDS, model: long, fraction: 0.5 }));
  assert.ok(seen.wide > tiny);
  assert.equal(seen.narrowed, tiny, 'a shorter name narrows the view: one long name does not keep it wide');
  assert.equal(seen.moved, tiny);
  assert.equal(seen.oldShows, null, 'the first item no longer shows the view');
  assert.equal(seen.same, 'tiny');
});

test('the width follows the current content, wider and narrower', () => {
  const steps = [
    { model: 'm', fraction: null, text: null },
    { model: 'much-longer-model-name', fraction: 0.1, text: null },
    { model: 'much-longer-model-name', fraction: 0.1, text: null },
    { model: 'short', fraction: 0.1, text: null },
    { model: 'short', fraction: 1e300, text: null },
    { model: 'short', fraction: null, text: 'a text far wider than a size' },
    { model: 'short', fraction: null, text: '2 ahead' },
  ];
  const widths = scenario(`${PRELUDE}
    const view = place(tray(0), 0);
    return ${JSON.stringify(steps)}.map((s) => {
      mb.updateTrayStatus(s.model, 'generating', s.fraction, s.text);
      return line(view).frame.width;
    });
  `);
  steps.forEach((step, i) => {
    assert.equal(widths[i], freshLineWidth({ words: WORDS, phase: 'generating', ...step }), JSON.stringify(step));
  });
  assert.ok(widths[1] > widths[0] && widths[3] < widths[1], 'the model name moves the width both ways');
  assert.ok(widths[4] > widths[3], 'a percentage wider than 100% widens the right end');
  assert.ok(widths[5] > widths[6], 'so does a long text');
});

test('phase words given after the view exists do not change its width', () => {
  const wide = ['a-phase-word-far-wider-than-any-other-one'];
  const seen = scenario(`${PRELUDE}
    mb.updateTrayStatus('model', 'loading', null, null);
    const first = place(tray(0), 0);
    mb.configureTrayStatus(${JSON.stringify(wide)});
    const again = place(tray(0), 0);
    return line(again).frame.width;
  `);
  assert.equal(seen, freshLineWidth({ words: WORDS, model: 'model' }));
  assert.notEqual(seen, freshLineWidth({ words: wide, model: 'model' }));
});

test('the right end follows the table of fraction and text', () => {
  const rows = [
    { fraction: 0.5, text: null, ring: true, spinning: false, detail: '50%', edge: 'ring' },
    { fraction: 0.5, text: '4.2 GB', ring: false, spinning: false, detail: '4.2 GB', edge: 'view' },
    { fraction: null, text: null, ring: true, spinning: true, detail: null, edge: 'ring' },
    { fraction: -1, text: null, ring: true, spinning: true, detail: null, edge: 'ring' },
    { fraction: null, text: 'queued', ring: false, spinning: false, detail: 'queued', edge: 'view' },
    { fraction: -0.25, text: 'queued', ring: false, spinning: false, detail: 'queued', edge: 'view' },
  ];
  const seen = scenario(`${PRELUDE}
    const view = place(tray(0), 0);
    return ${JSON.stringify(rows)}.map((row) => {
      mb.updateTrayStatus('model', 'generating', row.fraction, row.text);
      return line(view);
    });
  `);
  rows.forEach((row, i) => {
    const { frame, detail, ring, state } = seen[i];
    const label = JSON.stringify(row);
    assert.equal(ring.hidden, !row.ring, label);
    assert.equal(state.spinning, row.spinning, label);
    assert.equal(detail.hidden, row.detail === null, label);
    assert.equal(detail.text, row.detail === null ? '' : row.detail, label);
    // Beside the ring the text keeps a gap; at the edge it reaches the
    // ring's outer edge (the pixels are compared in tray_line.test.js).
    const right = detail.frame.x + detail.frame.width;
    if (row.edge === 'ring') assert.ok(right < ring.frame.x, label);
    else assert.ok(right >= ring.frame.x + ring.frame.width && right <= frame.width, label);
  });
  // A text with a fraction still hands the fraction to the hidden ring.
  assert.equal(seen[1].state.fraction, 0.5);
});

test('percentages are the floor of the fraction times 100, saturating past 32 bits', () => {
  const cases = [
    [0, '0%'], [0.424, '42%'], [0.999, '99%'], [0.29, '28%'], [1, '100%'], [1.5, '150%'],
    [21474836.47, '2147483647%'], [21474836.48, '2147483647%'], [1e300, '2147483647%'],
    [Infinity, '2147483647%'],
  ];
  const texts = scenario(`${PRELUDE}
    const view = place(tray(0), 0);
    return ${JSON.stringify(cases.map(([f]) => f === Infinity ? 'Infinity' : f))}.map((f) => {
      mb.updateTrayStatus('model', 'generating', f === 'Infinity' ? Infinity : f, null);
      return line(view).detail.text;
    });
  `);
  assert.deepEqual(texts, cases.map(([, text]) => text));
});

test('the line is laid out by its constraints', () => {
  const seen = scenario(`${PRELUDE}
    mb.updateTrayStatus('llama-3.1-8b', 'generating', 0.42, null);
    return line(place(tray(0), 0));
  `);
  const { frame, mask, modelName, phase, detail, ring } = seen;
  assert.equal(frame.height, 22);
  assert.equal(mask, 2, 'width sizable');
  assert.equal(modelName.frame.x, 14);
  assert.equal(modelName.frame.y + modelName.frame.height / 2, 11);
  assert.ok(Math.abs(phase.frame.x - (modelName.frame.x + modelName.frame.width)) < 4, 'the phase follows the name');
  assert.equal(phase.baseline, modelName.baseline);
  assert.equal(detail.baseline, modelName.baseline);
  assert.deepEqual(ring.frame, { x: frame.width - 14 - 12, y: 5, width: 12, height: 12 });
  assert.ok(phase.frame.x + phase.frame.width < detail.frame.x, 'the phase ends before the percentage');
  for (const label of [modelName, phase, detail]) assert.equal(label.fontSize, 14);
});

test('before the first update the line shows a spinning ring and an empty name', () => {
  const seen = scenario(`${PRELUDE}
    const view = place(tray(0), 0);
    return line(view);
  `);
  assert.equal(seen.modelName.text, '');
  assert.equal(seen.phase.text, '\u00b7 ');
  assert.equal(seen.detail.hidden, true);
  assert.equal(seen.state.spinning, true);
});

test('a fraction of bytes / 0 draws the line at once, with the whole ring', () => {
  const seen = scenario(`${PRELUDE}
    const view = place(tray(0), 0);
    mb.updateTrayStatus('model', 'downloading', 1, null);
    const whole = { png: host.renderView(view, 2, true).toString('base64'), ring: line(view).ring.frame };
    mb.updateTrayStatus('model', 'downloading', 4096 / 0, null);
    const infinite = { png: host.renderView(view, 2, true).toString('base64'), ring: line(view).ring.frame };
    return { whole, infinite, text: line(view).detail.text };
  `, { timeout: 60000 });
  assert.equal(seen.text, '2147483647%');
  // The right end widens for the longer percentage: each ring where it is.
  const [whole, infinite] = [seen.whole, seen.infinite].map((r) => ({ ...r, image: decodePng(Buffer.from(r.png, 'base64')) }));
  const { y, width, height } = whole.ring;
  for (let py = (22 - y - height) * 2; py < (22 - y) * 2; py++) {
    for (let px = 0; px < width * 2; px++) {
      assert.deepEqual(infinite.image.pixel(infinite.ring.x * 2 + px, py), whole.image.pixel(whole.ring.x * 2 + px, py),
        `ring pixel ${px},${py}`);
    }
  }
});
