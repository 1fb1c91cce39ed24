'use strict';
// The status line as the tray host sees it: which item takes the view,
// how it moves between menus, its width, its layout, and what the right
// end shows for each kind of update.
const test = require('node:test');
const assert = require('node:assert/strict');
const { scenario, decodePng } = require('./helpers.js');

const WORDS = ['loading', 'downloading', 'generating'];

// In every scenario: `tray()` gives a new menu with n plain items, `place`
// takes the view into item index of menu, `line(view)` reads the tree.
const PRELUDE = `
  const words = ${JSON.stringify(WORDS)};
  mb.configureTrayStatus(words);
  const beside = helpers.besideName(host, words);
  const fitted = (model) => host.measureText(model, 'menu') + beside;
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

test('the view moves to a new menu\'s item and its width is fitted anew', () => {
  const seen = scenario(`${PRELUDE}
    mb.updateTrayStatus('a-rather-long-model-name-7b', 'loading', 0.5, null);
    const first = tray(0);
    const old = place(first, 0);
    const wide = line(old).frame.width;
    mb.updateTrayStatus('tiny', 'loading', 0.5, null);
    const kept = line(old).frame.width;
    const second = tray(1);
    const moved = place(second, 1);
    return { wide, kept, moved: line(moved).frame.width, oldShows: host.itemView(first, 0),
      fitWide: fitted('a-rather-long-model-name-7b'), fitTiny: fitted('tiny'),
      same: line(moved).modelName.text };
  `);
  assert.equal(seen.wide, seen.fitWide);
  assert.equal(seen.kept, seen.wide, 'a shorter name never narrows the view');
  assert.equal(seen.moved, seen.fitTiny, 'placed anew, the view is fitted to the name');
  assert.equal(seen.oldShows, null, 'the first item no longer shows the view');
  assert.equal(seen.same, 'tiny');
});

test('a longer model name widens the view, the same name leaves it alone', () => {
  const seen = scenario(`${PRELUDE}
    mb.updateTrayStatus('m', 'loading', null, null);
    const view = place(tray(0), 0);
    const widths = [line(view).frame.width];
    for (const model of ['much-longer-model-name', 'much-longer-model-name', 'short']) {
      mb.updateTrayStatus(model, 'generating', 0.1, null);
      widths.push(line(view).frame.width);
    }
    return { widths, fits: ['m', 'much-longer-model-name'].map(fitted) };
  `);
  assert.deepEqual(seen.widths, [seen.fits[0], seen.fits[1], seen.fits[1], seen.fits[1]]);
});

test('phase words given after the view exists do not change its width', () => {
  const seen = scenario(`${PRELUDE}
    mb.updateTrayStatus('model', 'loading', null, null);
    const first = place(tray(0), 0);
    mb.configureTrayStatus(['a-phase-word-far-wider-than-any-other-one']);
    const again = place(tray(0), 0);
    return { width: line(again).frame.width, fit: fitted('model') };
  `);
  assert.equal(seen.width, seen.fit);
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
    const right = detail.frame.x + detail.frame.width;
    if (row.edge === 'ring') assert.equal(right, ring.frame.x - 5, label);
    else assert.equal(right, frame.width - 14, label);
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
  assert.equal(phase.frame.x, modelName.frame.x + modelName.frame.width + 4);
  assert.equal(phase.baseline, modelName.baseline);
  assert.equal(detail.baseline, modelName.baseline);
  assert.deepEqual(ring.frame, { x: frame.width - 14 - 12, y: 5, width: 12, height: 12 });
  assert.ok(phase.frame.x + phase.frame.width < detail.frame.x, 'the phase ends before the percentage');
  for (const label of [modelName, phase, detail]) assert.equal(label.fontSize, 14);
});

test('before the first update the line shows a spinning ring and an empty name', () => {
  const seen = scenario(`${PRELUDE}
    const view = place(tray(0), 0);
    return { ...line(view), fit: fitted('') };
  `);
  assert.equal(seen.modelName.text, '');
  assert.equal(seen.phase.text, '\u00b7 ');
  assert.equal(seen.detail.hidden, true);
  assert.equal(seen.state.spinning, true);
  assert.equal(seen.frame.width, seen.fit);
});

test('a fraction of bytes / 0 draws the line at once, with the whole ring', () => {
  const seen = scenario(`${PRELUDE}
    const view = place(tray(0), 0);
    mb.updateTrayStatus('model', 'downloading', 1, null);
    const whole = host.renderView(view, 2, true).toString('base64');
    mb.updateTrayStatus('model', 'downloading', 4096 / 0, null);
    const infinite = host.renderView(view, 2, true).toString('base64');
    return { whole, infinite, ring: line(view).ring.frame, text: line(view).detail.text };
  `, { timeout: 10000 });
  assert.equal(seen.text, '2147483647%');
  const [whole, infinite] = [seen.whole, seen.infinite].map((png) => decodePng(Buffer.from(png, 'base64')));
  const { x, y, width, height } = seen.ring;
  for (let py = (22 - y - height) * 2; py < (22 - y) * 2; py++) {
    for (let px = x * 2; px < (x + width) * 2; px++) {
      assert.deepEqual(infinite.pixel(px, py), whole.pixel(px, py), `ring pixel ${px},${py}`);
    }
  }
});
