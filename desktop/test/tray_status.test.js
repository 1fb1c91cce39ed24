'use strict';
// The three functions the host drives the tray status with: their checks,
// their fixed TypeErrors, and the state they keep. Each scenario runs in a
// fresh process, since the add-on's state lasts as long as the process.
const test = require('node:test');
const assert = require('node:assert/strict');
const { scenario, freshLineWidth } = require('./helpers.js');

const CONFIGURE = 'configureTrayStatus expects the phase words';
const EXPECT = 'expectTrayStatus expects an item index after configuration';
const UPDATE = 'updateTrayStatus expects a model, a phase, a fraction or null, and text or null';

// Shared by the scenarios below: builds the view in item 0 of a new menu
// and reads back what it shows.
const SHOW = `
  function show() {
    const menu = host.createMenu('tray');
    mb.expectTrayStatus(0);
    host.addItem(menu, 0, 'status');
    const view = host.itemView(menu, 0);
    const tree = host.describeView(view);
    return { width: tree.frame.width, texts: tree.subviews.slice(0, 3).map((s) => s.text),
      hidden: tree.subviews.map((s) => s.hidden), ring: host.ringState(view) };
  }
`;

test('every refused call throws its TypeError with no code', () => {
  const calls = [
    ['configureTrayStatus()', CONFIGURE],
    ['configureTrayStatus([], [])', CONFIGURE],
    ['configureTrayStatus("loading")', CONFIGURE],
    ['configureTrayStatus({ length: 1, 0: "x" })', CONFIGURE],
    ['configureTrayStatus(["loading", 7])', CONFIGURE],
    ['configureTrayStatus([undefined])', CONFIGURE],
    ['configureTrayStatus(new Proxy([], { get() { throw new Error("trap"); } }))', CONFIGURE],
    ['expectTrayStatus(0)', EXPECT],
    ['updateTrayStatus("m", "p", 0.5)', UPDATE],
    ['updateTrayStatus("m", "p", 0.5, null, null)', UPDATE],
    ['updateTrayStatus()', UPDATE],
    ['updateTrayStatus(1, "p", 0.5, null)', UPDATE],
    ['updateTrayStatus("m", null, 0.5, null)', UPDATE],
    ['updateTrayStatus("m", "p", undefined, null)', UPDATE],
    ['updateTrayStatus("m", "p", 0.5, undefined)', UPDATE],
    ['updateTrayStatus("m", "p", "0.5", null)', UPDATE],
    ['updateTrayStatus("m", "p", 0.5, 5)', UPDATE],
    ['updateTrayStatus("m", "p", 5n, null)', UPDATE],
  ];
  const results = scenario(`
    const calls = ${JSON.stringify(calls.map(([call]) => call))};
    return calls.map((call) => {
      try { new Function('mb', 'mb.' + call)(mb); return null; }
      catch (e) { return { type: e.constructor.name, message: e.message, hasCode: 'code' in e }; }
    });
  `);
  calls.forEach(([call, message], i) => {
    assert.deepEqual(results[i], { type: 'TypeError', message, hasCode: false }, call);
  });
});

test('expectTrayStatus needs a number and a configuration first', () => {
  const results = scenario(`
    const outcome = (f) => { try { f(); return 'ok'; } catch (e) { return e.message; } };
    return [
      outcome(() => mb.expectTrayStatus(0)),
      outcome(() => mb.configureTrayStatus([])),
      outcome(() => mb.expectTrayStatus(0)),
      outcome(() => mb.expectTrayStatus('0')),
      outcome(() => mb.expectTrayStatus()),
      outcome(() => mb.expectTrayStatus(0, 1)),
      outcome(() => mb.expectTrayStatus(-3)),
    ];
  `);
  assert.deepEqual(results, [EXPECT, 'ok', 'ok', EXPECT, EXPECT, EXPECT, 'ok']);
});

test('functions return undefined and update works before any configuration', () => {
  const results = scenario(`
    return [mb.updateTrayStatus('m', 'p', null, null), mb.configureTrayStatus(['a']), mb.expectTrayStatus(1)]
      .map((v) => v === undefined);
  `);
  assert.deepEqual(results, [true, true, true]);
});

test('the menu observer is registered once, by the first successful configuration', () => {
  const counts = scenario(`
    const counts = [host.observerCount()];
    try { mb.configureTrayStatus([1]); } catch {}
    counts.push(host.observerCount());
    mb.configureTrayStatus(['a']);
    counts.push(host.observerCount());
    mb.configureTrayStatus(['b', 'c']);
    mb.configureTrayStatus([]);
    counts.push(host.observerCount());
    return counts;
  `);
  assert.deepEqual(counts, [0, 0, 1, 1]);
});

test('a failed configuration keeps the previous words', () => {
  const long = 'a-much-longer-phase-word-than-the-others';
  const shown = scenario(`${SHOW}
    mb.configureTrayStatus(['idle', ${JSON.stringify(long)}]);
    let refused = false;
    try { mb.configureTrayStatus(['idle', 42]); } catch { refused = true; }
    mb.updateTrayStatus('', 'idle', null, null);
    return { refused, ...show() };
  `);
  assert.equal(shown.refused, true);
  // The long word still sizes the phase column: the line is as wide as
  // one that only ever had these words, and wider than one without it.
  assert.equal(shown.width, freshLineWidth({ words: ['idle', long], model: '', phase: 'idle' }));
  assert.ok(shown.width > freshLineWidth({ words: ['idle'], model: '', phase: 'idle' }));
});

test('a failed update keeps the state of the last accepted one', () => {
  const shown = scenario(`${SHOW}
    mb.configureTrayStatus(['loading']);
    mb.updateTrayStatus('model-a', 'loading', 0.5, null);
    for (const args of [['model-b', 'idle', undefined, null], ['model-b', 'idle', 0.9, undefined],
      ['model-b', 'idle', 0.9], [null, 'idle', 0.9, null]]) {
      try { mb.updateTrayStatus(...args); } catch {}
    }
    return show();
  `);
  assert.deepEqual(shown.texts, ['model-a', '\u00b7 loading', '50%']);
  assert.equal(shown.ring.fraction, 0.5);
});

test('fractions are stored as given, also before the view exists', () => {
  const cases = [
    { fraction: 1.5, text: '150%', ring: 1.5, spinning: false },
    { fraction: -0.25, text: '', ring: 0, spinning: true },
    { fraction: null, text: '', ring: 0, spinning: true },
    { fraction: 0.424, text: '42%', ring: 0.424, spinning: false },
    { fraction: 'NaN', text: '', ring: 0, spinning: true },
  ];
  for (const c of cases) {
    const fraction = c.fraction === 'NaN' ? 'NaN' : JSON.stringify(c.fraction);
    const shown = scenario(`${SHOW}
      mb.configureTrayStatus([]);
      mb.updateTrayStatus('m', 'p', ${fraction}, null);
      return show();
    `);
    assert.equal(shown.texts[2], c.text, `fraction ${c.fraction}`);
    assert.equal(shown.ring.fraction, c.ring, `fraction ${c.fraction}`);
    assert.equal(shown.ring.spinning, c.spinning, `fraction ${c.fraction}`);
  }
});

test('a negative index is accepted and disarms the observer', () => {
  const views = scenario(`
    mb.configureTrayStatus([]);
    const menu = host.createMenu('tray');
    mb.expectTrayStatus(1);
    mb.expectTrayStatus(-1);
    host.addItem(menu, 0, 'a');
    host.addItem(menu, 1, 'b');
    mb.expectTrayStatus(-2147483648);
    host.addItem(menu, 0, 'c');
    mb.expectTrayStatus(2 ** 32 + 1);
    host.addItem(menu, 1, 'd');
    return [0, 1, 2, 3].map((i) => host.itemView(menu, i) !== null);
  `);
  // 2 ** 32 + 1 reads as the 32-bit value 1, so the item added at 1 is taken.
  assert.deepEqual(views, [false, true, false, false]);
});

test('strings are cut at their first NUL character', () => {
  const shown = scenario(`${SHOW}
    mb.configureTrayStatus(['ab\\u0000cdefghijklmnopqrstuvwxyz']);
    mb.updateTrayStatus('model\\u0000hidden', 'phase\\u0000hidden', 0.5, 'text\\u0000hidden');
    return show();
  `);
  assert.deepEqual(shown.texts, ['model', '\u00b7 phase', 'text']);
  // The phase word sized the line as "ab" alone.
  assert.equal(shown.width, freshLineWidth({ words: ['ab'], model: 'model', phase: 'phase', fraction: 0.5, text: 'text' }));
});

test('long strings have no length limit', () => {
  const model = 'm'.repeat(100000);
  const shown = scenario(`${SHOW}
    mb.configureTrayStatus([]);
    mb.updateTrayStatus(${JSON.stringify(model)}, 'p', null, 'x'.repeat(5000));
    const s = show();
    return { length: s.texts[0].length, detail: s.texts[2].length };
  `);
  assert.deepEqual(shown, { length: 100000, detail: 5000 });
});
