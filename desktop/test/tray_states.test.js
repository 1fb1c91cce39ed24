'use strict';
// The example that renders the status line's states: every picture is a
// 2x PNG of one menu line, the ring where the state shows one, in a light
// and in a dark menu.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { decodePng, isAccent } = require('./helpers.js');
const { inScratch, scratchFor } = require('../../scripts/lib/scratch.js');

const script = path.join(__dirname, '..', 'examples', 'tray-states.js');

function accentPixels(image) {
  let count = 0;
  for (let y = 0; y < image.height; y++) {
    for (let x = 0; x < image.width; x++) count += isAccent(image.pixel(x, y));
  }
  return count;
}

test('tray-states.js writes the states as 2x pictures of a menu line', (t) => {
  const dir = scratchFor(t, { prefix: 'tray-states-' });
  const result = spawnSync(process.execPath, [script, dir], { encoding: 'utf8', timeout: 120000 });
  assert.equal(result.status, 0, result.stderr);
  const files = fs.readdirSync(dir).sort();
  const states = ['percent', 'spinning', 'text-with-fraction', 'text', 'truncated'];
  assert.deepEqual(files, [...states.flatMap((s) => [`${s}.png`, `${s}-dark.png`]),
    'spinning-000.png', 'spinning-090.png', 'spinning-180.png', 'spinning-270.png'].sort());
  const images = Object.fromEntries(files.map((f) => [f, decodePng(fs.readFileSync(path.join(dir, f)))]));
  for (const [file, image] of Object.entries(images)) assert.equal(image.height, 44, file);
  for (const state of states) {
    const [light, dark] = [images[`${state}.png`], images[`${state}-dark.png`]];
    assert.equal(dark.width, light.width, `${state}: one layout in both looks`);
    const brightness = ({ r, g, b }) => r + g + b;
    assert.ok(brightness(dark.pixel(1, 1)) < brightness(light.pixel(1, 1)), `${state}: the dark menu is darker`);
  }
  assert.ok(accentPixels(images['percent.png']) > 0);
  assert.ok(accentPixels(images['spinning.png']) > 0);
  assert.equal(accentPixels(images['text.png']), 0);
  assert.equal(accentPixels(images['text-with-fraction.png']), 0);
  const quarterTurns = ['spinning-000.png', 'spinning-090.png', 'spinning-180.png', 'spinning-270.png']
    .map((f) => fs.readFileSync(path.join(dir, f)).toString('base64'));
  assert.equal(new Set(quarterTurns).size, 4, 'each angle draws the arc elsewhere');
});

test('tray-states.js prints its usage on --help, and refuses a missing folder or an option', async (t) => {
  const rows = [
    { args: ['--help'], status: 0, stream: 'stdout' },
    { args: ['-h'], status: 0, stream: 'stdout' },
    { args: [], status: 2, stream: 'stderr' },
    { args: ['--verbose'], status: 2, stream: 'stderr' },
  ];
  for (const row of rows) {
    await t.test(JSON.stringify(row.args), inScratch((cwd) => {
      const result = spawnSync(process.execPath, [script, ...row.args], { encoding: 'utf8', cwd });
      assert.equal(result.status, row.status);
      assert.match(result[row.stream], /^usage: /);
      assert.deepEqual(fs.readdirSync(cwd), [], 'no folder named after the option');
    }, { prefix: 'tray-states-usage-' }));
  }
});
