'use strict';
// installUpdate with a delta made by corvantis-delta create from the signed
// 1.0.0 to the signed 2.0.0: on an untouched 1.0.0 the delta makes 2.0.0;
// on an installed bundle that was changed, or with a delta that is not the
// one authenticated, installUpdate falls back to the full archive, still
// installs 2.0.0, and says so in its result, its log and the diagnostics
// channel.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const diagnostics = require('node:diagnostics_channel');
const corvantis = require('../index.js');
const { sandbox, installedVersion } = require('./fixtures.js');

// The application script is the same in both versions, so the delta keeps it.
const KEPT = 'Contents/Resources/corvantis.js';

function flipByte(file, offset = 0) {
  const bytes = fs.readFileSync(file);
  bytes[offset] ^= 0x20;
  fs.writeFileSync(file, bytes);
}

async function installWithDelta(t, box) {
  const messages = [];
  const onMessage = (message) => messages.push(message);
  diagnostics.subscribe(corvantis.diagnosticsChannel, onMessage);
  t.after(() => diagnostics.unsubscribe(corvantis.diagnosticsChannel, onMessage));
  const warnings = [];
  const progress = [];
  const delta = { path: box.delta.path, sha256: box.delta.digest, size: box.delta.bytes };
  const update = await corvantis.installUpdate({ ...box.options, delta }, {
    log: { warn: (line) => warnings.push(line) },
    onProgress: (event) => progress.push(event),
  });
  update.release();
  const events = messages.map((m) => m.event);
  const extracted = progress.find((event) => event.name === 'extract' && event.done);
  return { update, messages, events, warnings, extracted };
}

test('an untouched 1.0.0 plus the delta is 2.0.0, verified and installed', async (t) => {
  const box = sandbox(t, { withDelta: true });
  const run = await installWithDelta(t, box);
  assert.equal(run.update.delta, 'applied');
  assert.equal(run.update.version, '2.0.0');
  assert.equal(installedVersion(box), '2.0.0');
  assert.ok(run.events.includes('delta-applied'), run.events.join(' '));
  assert.ok(!run.events.includes('delta-fallback'), run.events.join(' '));
  assert.deepEqual(run.warnings, []);
  assert.equal(run.extracted.bytes, box.delta.bytes);
  assert.deepEqual(fs.readdirSync(box.where.staging), []);
});

// Each row spoils the installed bundle or the download after the delta was
// made and authenticated; the full archive must then install 2.0.0.
const spoiled = [
  {
    name: 'one byte of a file the delta keeps was changed in the installed bundle',
    spoil: (box) => flipByte(path.join(box.where.installed, KEPT), 10),
  },
  {
    name: 'a link to identical bytes stands where the installed bundle had a file',
    spoil: (box) => {
      const file = path.join(box.where.installed, KEPT);
      const outside = path.join(box.dir, 'outside.js');
      fs.copyFileSync(file, outside);
      fs.rmSync(file);
      fs.symlinkSync(outside, file);
    },
  },
  {
    name: 'the installed executable lost one byte',
    spoil: (box) => {
      const file = path.join(box.where.installed, 'Contents/MacOS/Corvantis');
      fs.truncateSync(file, fs.statSync(file).size - 1);
    },
  },
  {
    name: 'the delta downloaded is not the one its digest names',
    spoil: (box) => flipByte(box.delta.path, Math.floor(box.delta.bytes / 2)),
  },
];

test('a delta that cannot make 2.0.0 falls back to the full archive and says so', async (t) => {
  for (const row of spoiled) {
    await t.test(row.name, async (t) => {
      const box = sandbox(t, { withDelta: true });
      row.spoil(box);
      const run = await installWithDelta(t, box);
      assert.equal(run.update.delta, 'fell-back');
      assert.equal(installedVersion(box), '2.0.0');
      assert.ok(!run.events.includes('delta-applied'), run.events.join(' '));
      const fallback = run.messages.find((m) => m.event === 'delta-fallback');
      assert.ok(fallback, run.events.join(' '));
      assert.equal(fallback.code, 'ERR_UPDATE_ARCHIVE');
      assert.equal(run.warnings.length, 1);
      assert.match(run.warnings[0], /falling back to the full archive/);
      assert.equal(run.extracted.bytes, box.archive.bytes);
      assert.deepEqual(fs.readdirSync(box.where.staging), []);
    });
  }
});

test('without a delta the result says nothing about one', async (t) => {
  const box = sandbox(t);
  const update = await corvantis.installUpdate(box.options);
  update.release();
  assert.equal('delta' in update, false);
  assert.equal(installedVersion(box), '2.0.0');
});
