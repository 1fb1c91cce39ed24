'use strict';
// relaunch hands the exclusive lease across the exec to the new program,
// which adopts it under the same process ID; an exec that fails leaves the
// lease with this process and ready for another try.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const corvantis = require('../index.js');
const { sandbox, installedVersion } = require('./fixtures.js');

const RELAUNCHER = path.join(__dirname, 'relauncher.js');

function relauncher(box, mode) {
  const run = spawnSync(process.execPath, [RELAUNCHER, JSON.stringify(box.options), mode], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stdout + run.stderr);
  return run.stdout.trim().split('\n');
}

test('the relaunched program adopts the lease in the same process', (t) => {
  const box = sandbox(t);
  const [pid, adopted] = relauncher(box, 'adopt');
  const number = /^pid (\d+)$/.exec(pid)[1];
  assert.equal(adopted, `adopted ${number} alone variable cleared`);
  assert.equal(installedVersion(box), '2.0.0');
});

test('a program that cannot be executed gives ERR_UPDATE_RELAUNCH and the lease stays', (t) => {
  const box = sandbox(t);
  const lines = relauncher(box, 'missing');
  assert.deepEqual(lines.slice(1), [
    'ERR_UPDATE_RELAUNCH relaunch Could not execute the updated application',
    // A second try is not refused as prepared twice: the first was cancelled.
    'ERR_UPDATE_RELAUNCH relaunch Could not execute the updated application',
    'lease held',
    'released free',
  ]);
});

test('relaunch checks its arguments before touching the lease', () => {
  const rows = [
    [null, { path: '/bin/true' }],
    [{ version: '1', bundlePath: '/x' }, { path: '/bin/true' }],
  ];
  for (const [update, options] of rows) {
    assert.throws(() => corvantis.relaunch(update, options), { code: 'ERR_UPDATE_OPTIONS', step: 'relaunch' });
  }
});

test('a process not started by relaunch has no lease to adopt', () => {
  assert.equal(corvantis.adoptUpdateLease('/Applications/Corvantis.app', undefined), null);
});
