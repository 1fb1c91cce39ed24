'use strict';
// relaunch hands the exclusive lease across the exec to the new program,
// which adopts it under the same process ID; an exec that fails leaves the
// lease with this process and ready for another try.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const corvantis = require('../index.js');
const sysbridge = require('../sysbridge.js');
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
    [null, { path: '/bin/true' }, TypeError],
    [{ version: '1', bundlePath: '/x' }, { path: '/bin/true' }, TypeError],
    [{ lease: {} }, { path: 'bin/true' }, RangeError],
  ];
  for (const [update, options, Kind] of rows) {
    assert.throws(() => corvantis.relaunch(update, options), (error) => {
      assert.ok(error instanceof Kind && error instanceof corvantis.UpdateError, String(error));
      assert.equal(error.code, 'ERR_UPDATE_OPTIONS');
      assert.equal(error.step, 'relaunch');
      return true;
    });
  }
});

test('a process not started by relaunch has no lease to adopt', () => {
  assert.equal(corvantis.adoptUpdateLease('/Applications/Corvantis.app', undefined), null);
});

test('the relaunched program adopts, releases with releaseUpdateLease, and then recovers', (t) => {
  const box = sandbox(t);
  const [, adopted, recovered] = relauncher(box, 'adopt-recover');
  assert.match(adopted, /^adopted \d+ alone/);
  assert.equal(recovered, 'recovered nothing');
  assert.equal(corvantis.releaseUpdateLease(null), undefined, 'nothing adopted, nothing to release');
});

// Whatever the host gives that fails inside relaunch, the error is coded
// and the lease's descriptor is not left inheritable: a program this
// process starts later must not keep the lease after release().
const HOSTILE = [
  ['arguments whose function throws', { args: () => { throw new Error('no arguments'); } }],
  ['an environment whose function throws', { env: () => { throw new Error('no environment'); } }],
  ['arguments that are not strings', { args: [1] }],
];

test('a relaunch that fails on what the host gave leaves the lease with this process alone', async (t) => {
  for (const [name, given] of HOSTILE) {
    await t.test(name, async (t) => {
      const box = sandbox(t);
      const update = await corvantis.installUpdate(box.options);
      assert.throws(() => corvantis.relaunch(update, { path: '/bin/true', ...given }), (error) => {
        assert.ok(error instanceof corvantis.UpdateError, String(error));
        assert.equal(error.code, 'ERR_UPDATE_RELAUNCH');
        return true;
      });
      const child = spawn('sleep', ['30'], { stdio: 'ignore' });
      const ended = new Promise((resolve) => child.on('exit', resolve));
      t.after(async () => { child.kill(); await ended; });
      update.release();
      const lease = sysbridge.acquireMacUpdateLease(box.where.installed, true);
      assert.notEqual(lease, null, 'a program started after the failed relaunch holds the lease');
      sysbridge.releaseMacUpdateLease(lease);
    });
  }
});
