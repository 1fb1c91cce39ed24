'use strict';
// The delta seam of installUpdate: with corvantis-delta in the native
// folder a delta is tried first, and any failure of it falls back to the
// full archive, reported on the log and the diagnostics channel. Here the
// native folder is a copy of the real one plus a corvantis-delta that
// refuses every delta, which is all this suite needs of it.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const diagnostics = require('node:diagnostics_channel');
const native = require('../native.js');
const { sandbox, scratch, installedVersion } = require('./fixtures.js');

function nativeWithRefusingDelta(t) {
  const dir = path.join(scratch(t, 'corvantis-delta-native-'), 'native');
  fs.cpSync(native.nativeDir(), dir, { recursive: true });
  const delta = path.join(dir, 'corvantis-delta');
  fs.writeFileSync(delta, '#!/bin/sh\necho "corvantis-delta: the delta does not fit the installed bundle" >&2\nexit 1\n', { mode: 0o755 });
  return dir;
}

test('a delta that fails falls back to the full archive and says so', async (t) => {
  const dir = nativeWithRefusingDelta(t);
  const saved = process.env.CORVANTIS_NATIVE_DIR;
  process.env.CORVANTIS_NATIVE_DIR = dir;
  t.after(() => { process.env.CORVANTIS_NATIVE_DIR = saved; });
  const corvantis = require('../index.js');

  const box = sandbox(t);
  const deltaFile = path.join(path.dirname(box.options.archivePath), 'update.delta');
  fs.writeFileSync(deltaFile, 'not a delta', { mode: 0o600 });
  const delta = { path: deltaFile, size: 11, sha256: crypto.createHash('sha256').update('not a delta').digest('hex') };
  const messages = [];
  const warnings = [];
  const onMessage = (message) => messages.push(message);
  diagnostics.subscribe(corvantis.diagnosticsChannel, onMessage);
  t.after(() => diagnostics.unsubscribe(corvantis.diagnosticsChannel, onMessage));

  const update = await corvantis.installUpdate({ ...box.options, delta }, { log: { warn: (line) => warnings.push(line) } });
  update.release();
  assert.equal(installedVersion(box), '2.0.0');
  const fallback = messages.find((m) => m.event === 'delta-fallback');
  assert.ok(fallback, JSON.stringify(messages.map((m) => m.event)));
  assert.equal(fallback.code, 'ERR_UPDATE_ARCHIVE');
  assert.match(fallback.message, /the delta does not fit the installed bundle/);
  assert.equal(warnings.length, 1);
  assert.deepEqual(fs.readdirSync(box.where.staging), []);
});
