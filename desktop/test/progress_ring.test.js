'use strict';
// The progress ring, from its pixels and its state: the track, the
// determinate arc, the spinning quarter circle and its timer on the main
// run loop.
const test = require('node:test');
const assert = require('node:assert/strict');
const { scenario, decodePng, isAccent } = require('./helpers.js');

const SCALE = 8;

// Renders a ring of the given size with the given settings; returns the
// PNG as base64 and the ring's state.
function ring({ width = 12, height = 12, fraction = 0, spinning = false, ticks = 0 }) {
  const seen = scenario(`
    const view = host.createView('CorvantisProgressRing', ${width}, ${height});
    host.setViewValue(view, 'fraction', ${fraction});
    host.setViewValue(view, 'spinning', ${spinning});
    if (${ticks} > 0) host.fireRingTimer(view, ${ticks});
    const png = host.renderView(view, ${SCALE}, false).toString('base64');
    return { png, state: host.ringState(view) };
  `);
  return { image: decodePng(Buffer.from(seen.png, 'base64')), state: seen.state, width, height };
}

// The pixel on the ring's circle at angle degrees, counted
// counter-clockwise from three o'clock in the view's unflipped points.
function onCircle({ image, width, height }, degrees) {
  const radius = 0.5 * (Math.min(width, height) - 2);
  const x = width / 2 + radius * Math.cos((degrees * Math.PI) / 180);
  const y = height / 2 + radius * Math.sin((degrees * Math.PI) / 180);
  return image.pixel(x * SCALE, (height - y) * SCALE);
}

function accentAt(rendered, angles) {
  return angles.map((a) => isAccent(onCircle(rendered, a)));
}

test('a fraction of 0 or less draws the track alone', () => {
  for (const fraction of [0, -0.5]) {
    const rendered = ring({ fraction });
    let accent = 0;
    for (let y = 0; y < rendered.image.height; y++) {
      for (let x = 0; x < rendered.image.width; x++) accent += isAccent(rendered.image.pixel(x, y));
    }
    assert.equal(accent, 0, `fraction ${fraction}`);
    for (const angle of [0, 90, 180, 270]) {
      const { r, g, b, a } = onCircle(rendered, angle);
      assert.ok(a > 0 && a < 128 && r === g && g === b, `a faint grey track at ${angle} degrees`);
    }
  }
});

test('a fraction of 0.25 draws a quarter arc from twelve to three o\'clock', () => {
  const rendered = ring({ fraction: 0.25 });
  assert.deepEqual(accentAt(rendered, [85, 60, 30, 5]), [true, true, true, true]);
  assert.deepEqual(accentAt(rendered, [130, 180, 225, 270, 330]), [false, false, false, false, false]);
  // Inside and outside the stroke nothing is drawn.
  assert.equal(rendered.image.pixel(6 * SCALE, 6 * SCALE).a, 0);
  assert.equal(rendered.image.pixel(0, 0).a, 0);
});

test('larger fractions grow clockwise from the top', () => {
  const rendered = ring({ fraction: 0.75 });
  assert.deepEqual(accentAt(rendered, [60, 0, 300, 200]), [true, true, true, true]);
  assert.deepEqual(accentAt(rendered, [150, 120]), [false, false]);
});

// Fractions come as the host computes them: a download of unknown size
// gives Infinity or NaN, a wrong unit gives thousands. Past a whole turn
// the arc is the whole circle; NaN is no determinate arc at all. Each must
// draw at once: a stroke of millions of turns would hold the main thread.
test('fractions past a whole turn draw the whole circle, NaN the track alone', () => {
  const fractions = [1, 1.5, 1e4, 1e300, 'Infinity', 'NaN'];
  const pngs = scenario(`
    return ${JSON.stringify(fractions)}.map((f) => {
      const view = host.createView('CorvantisProgressRing', 12, 12);
      host.setViewValue(view, 'fraction', typeof f === 'string' ? Number(f) : f);
      return host.renderView(view, ${SCALE}, false).toString('base64');
    });
  `, { timeout: 60000 });
  const [whole, ...rest] = pngs;
  const circle = { image: decodePng(Buffer.from(whole, 'base64')), width: 12, height: 12 };
  assert.deepEqual(accentAt(circle, [90, 45, 0, 315, 270, 225, 180, 135]), Array(8).fill(true));
  rest.slice(0, -1).forEach((png, i) => assert.equal(png, whole, `fraction ${fractions[i + 1]}`));
  const nan = { image: decodePng(Buffer.from(rest[rest.length - 1], 'base64')), width: 12, height: 12 };
  assert.deepEqual(accentAt(nan, [90, 0, 270, 180]), [false, false, false, false]);
  assert.ok(onCircle(nan, 180).a > 0, 'the track is drawn');
});

test('spinning draws a quarter circle that turns clockwise, whatever the fraction', () => {
  const still = ring({ fraction: 0.8, spinning: true });
  assert.deepEqual(accentAt(still, [80, 45, 10]), [true, true, true]);
  assert.deepEqual(accentAt(still, [180, 225, 135, 290]), [false, false, false, false]);
  const turned = ring({ fraction: 0.8, spinning: true, ticks: 15 });
  assert.equal(turned.state.angle, 90);
  assert.deepEqual(accentAt(turned, [-10, -45, -80]), [true, true, true]);
  assert.deepEqual(accentAt(turned, [45, 180]), [false, false]);
});

test('a view that is not square keeps the ring centred on its shorter side', () => {
  for (const [width, height] of [[40, 12], [12, 30]]) {
    const rendered = ring({ width, height, fraction: 0.25 });
    assert.deepEqual(accentAt(rendered, [80, 45, 10]), [true, true, true], `${width}x${height}`);
    assert.deepEqual(accentAt(rendered, [180, 270]), [false, false], `${width}x${height}`);
    assert.ok(onCircle(rendered, 180).a > 0, 'the track runs through the circle of the shorter side');
    // Nothing far from the centre along the longer side.
    const far = width > height ? rendered.image.pixel(2 * SCALE, 6 * SCALE) : rendered.image.pixel(6 * SCALE, 2 * SCALE);
    assert.equal(far.a, 0);
  }
});

test('two setSpinning: YES schedule one timer, NO drops it', () => {
  const seen = scenario(`
    const view = host.createView('CorvantisProgressRing', 12, 12);
    const counts = [host.timerCount()];
    host.setViewValue(view, 'spinning', true);
    const first = host.ringState(view);
    host.setViewValue(view, 'spinning', true);
    const second = host.ringState(view);
    counts.push(host.timerCount());
    host.setViewValue(view, 'spinning', false);
    counts.push(host.timerCount());
    return { counts, first, second, stopped: host.ringState(view) };
  `);
  assert.deepEqual(seen.counts, [0, 1, 0]);
  assert.equal(typeof seen.first.timer, 'string');
  assert.equal(seen.second.timer, seen.first.timer);
  assert.equal(seen.first.timerValid, true);
  assert.equal(seen.first.timerInterval, 1 / 60);
  assert.equal(seen.stopped.timer, null);
  assert.equal(seen.stopped.spinning, false);
});

test('setSpinning: NO while idle does not even redraw', () => {
  const seen = scenario(`
    const view = host.createView('CorvantisProgressRing', 12, 12);
    host.renderView(view, 1, false);
    const drawn = host.ringState(view).needsDisplay;
    host.setViewValue(view, 'spinning', false);
    const idle = host.ringState(view).needsDisplay;
    host.setViewValue(view, 'spinning', true);
    const started = host.ringState(view).needsDisplay;
    host.renderView(view, 1, false);
    host.setViewValue(view, 'fraction', 0.5);
    return { drawn, idle, started, fraction: host.ringState(view).needsDisplay };
  `);
  assert.deepEqual(seen, { drawn: false, idle: false, started: true, fraction: true });
});

test('60 ticks bring the angle back; it never reaches 360 and survives a stop', () => {
  const seen = scenario(`
    const view = host.createView('CorvantisProgressRing', 12, 12);
    host.setViewValue(view, 'spinning', true);
    host.fireRingTimer(view, 7);
    const start = host.ringState(view).angle;
    const angles = [];
    for (let i = 0; i < 60; i++) {
      host.fireRingTimer(view, 1);
      angles.push(host.ringState(view).angle);
    }
    host.setViewValue(view, 'spinning', false);
    host.setViewValue(view, 'spinning', true);
    return { start, angles, resumed: host.ringState(view).angle };
  `);
  assert.equal(seen.start, 42);
  assert.equal(seen.angles[59], seen.start);
  assert.ok(seen.angles.every((a) => a >= 0 && a < 360));
  assert.ok(seen.angles.includes(0));
  assert.equal(seen.resumed, seen.start, 'stopping and starting again keeps the angle');
});

test('the timer runs on the event loop and does not keep the process alive', () => {
  const seen = scenario(`
    const view = host.createView('CorvantisProgressRing', 12, 12);
    host.setViewValue(view, 'spinning', true);
    // Each turn of the loop lets due timers run; the ring's first tick
    // is the event waited for.
    let turns = 0;
    while (host.ringState(view).angle === 0) {
      await new Promise(setImmediate);
      turns++;
    }
    return { ...host.ringState(view), turns };
  `);
  assert.ok(seen.turns > 0, 'no tick happened before the loop ran');
  assert.equal(seen.angle, 6);
  assert.equal(seen.spinning, true);
  // The scenario ended on its own although the ring still spins: the
  // timer does not hold the loop open.
});

test('a tick after the ring is gone does nothing', () => {
  const seen = scenario(`
    let view = host.createView('CorvantisProgressRing', 12, 12);
    const weak = host.weakView(view);
    host.setViewValue(view, 'spinning', true);
    view = null;
    // Wait for the ring to be collected and released...
    while (host.viewIsAlive(weak)) {
      globalThis.gc();
      await new Promise(setImmediate);
    }
    // ...then for its timer to tick twice more, as a witness ring that
    // was started after it does.
    const witness = host.createView('CorvantisProgressRing', 12, 12);
    host.setViewValue(witness, 'spinning', true);
    while (host.ringState(witness).angle < 12) await new Promise(setImmediate);
    return host.timerCount();
  `, { args: ['--expose-gc'] });
  // As on the platform, the run loop keeps the gone ring's timer; its block
  // finds no view. The witness has the other one.
  assert.equal(seen, 2);
});
