'use strict';
// stageUpdate while the application runs (it holds a shared lease), then
// installStagedUpdate at quit: the staged update waits through restarts,
// is put in place only while it is the tree that was staged, still
// verifies and is newer than what is installed, and waits for another try
// when the application is still running or the call is cancelled.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const corvantis = require('../index.js');
const sysbridge = require('../sysbridge.js');
const { sandbox, installedVersion } = require('./fixtures.js');

function stagingEntries(box) {
  return fs.existsSync(box.where.staging) ? fs.readdirSync(box.where.staging).sort() : [];
}

function leaseIsFree(bundlePath) {
  const lease = sysbridge.acquireMacUpdateLease(bundlePath, true);
  if (lease === null) return false;
  sysbridge.releaseMacUpdateLease(lease);
  return true;
}

async function rejection(promise) {
  try {
    await promise;
  } catch (error) {
    return error;
  }
  assert.fail('expected a rejection');
}

// The running application's own shared lease.
function running(t, box) {
  const lease = sysbridge.acquireMacUpdateLease(box.where.installed, false);
  assert.notEqual(lease, null);
  let held = true;
  const quit = () => { if (held) sysbridge.releaseMacUpdateLease(lease); held = false; };
  t.after(quit);
  return quit;
}

async function staged(t, box) {
  const quit = running(t, box);
  const result = await corvantis.stageUpdate(box.options);
  assert.deepEqual({ ...result }, { version: '2.0.0' });
  return quit;
}

test('an update staged while the application runs is installed at quit', async (t) => {
  const box = sandbox(t);
  const events = [];
  const quit = running(t, box);
  const onProgress = (event) => { if (event.done || event.bytes === undefined) events.push(`${event.name}:${event.done}`); };
  await corvantis.stageUpdate(box.options, { onProgress });
  assert.deepEqual(events, ['extract:false', 'extract:true', 'verify:false', 'verify:true', 'flush:false', 'flush:true']);
  assert.equal(installedVersion(box), '1.0.0', 'nothing changes under the running application');
  assert.deepEqual(stagingEntries(box), ['Corvantis.app', 'transaction.json']);

  // The application restarts: the update waits.
  const busy = await rejection(corvantis.recoverUpdate(box.recover));
  assert.equal(busy.code, 'ERR_UPDATE_LEASE_BUSY', 'recovery waits for the lease too');
  quit();
  assert.deepEqual({ ...await corvantis.recoverUpdate(box.recover) }, { outcome: 'pending', version: '2.0.0' });
  assert.deepEqual(stagingEntries(box), ['Corvantis.app', 'transaction.json']);

  const atQuit = [];
  const update = await corvantis.installStagedUpdate(box.atQuit, { onProgress: (event) => atQuit.push(`${event.name}:${event.done}`) });
  assert.deepEqual(atQuit.filter((e) => e.endsWith(':true')), ['lease:true', 'open:true', 'verify:true', 'swap:true', 'clean:true']);
  assert.deepEqual({ ...update }, { version: '2.0.0', bundlePath: box.where.installed });
  assert.equal(installedVersion(box), '2.0.0');
  assert.deepEqual(stagingEntries(box), []);
  assert.equal(leaseIsFree(box.where.installed), false, 'the lease waits for relaunch or release');
  update.release();
  assert.deepEqual({ ...await corvantis.recoverUpdate(box.recover) }, { outcome: 'nothing', version: null });
});

// Each row does something between the stage and the install at quit; the
// install must refuse with the code and reason, leave 1.0.0 installed, and
// keep or discard the staged update as the row says.
const AT_QUIT = [
  { name: 'the application still runs', code: 'ERR_UPDATE_LEASE_BUSY', kept: true,
    between: (box, t) => running(t, box) },
  { name: 'another version is asked for', code: 'ERR_UPDATE_STAGING', reason: 'other-version', kept: true,
    between: (box) => { box.atQuit.version = '3.0.0'; } },
  { name: 'the call is cancelled', code: 'ERR_UPDATE_ABORTED', kept: true,
    between: (box) => { const controller = new AbortController(); controller.abort(); box.call = { signal: controller.signal }; } },
  { name: 'a staged file was changed', code: 'ERR_UPDATE_SIGNATURE', reason: 'signature', kept: false,
    between: (box) => fs.appendFileSync(path.join(box.where.staging, 'Corvantis.app', 'Contents', 'Resources', 'app.txt'), '!') },
  { name: 'the staged tree was replaced by a copy', code: 'ERR_UPDATE_STAGING', reason: 'replaced', kept: false,
    between: (box) => {
      const tree = path.join(box.where.staging, 'Corvantis.app');
      fs.renameSync(tree, `${tree}.moved`);
      fs.cpSync(`${tree}.moved`, tree, { recursive: true });
      fs.rmSync(`${tree}.moved`, { recursive: true });
    } },
];

test('the install at quit refuses what it must and keeps what may wait', async (t) => {
  for (const row of AT_QUIT) {
    await t.test(row.name, async (t) => {
      const box = sandbox(t);
      const quit = await staged(t, box);
      quit();
      row.between(box, t);
      const error = await rejection(corvantis.installStagedUpdate(box.atQuit, box.call));
      assert.ok(error instanceof corvantis.UpdateError, String(error));
      assert.equal(error.code, row.code, error.message);
      if (row.reason) assert.equal(error.reason, row.reason);
      assert.equal(installedVersion(box), '1.0.0');
      if (row.kept) {
        assert.deepEqual(stagingEntries(box), ['Corvantis.app', 'transaction.json']);
      } else {
        assert.ok(!stagingEntries(box).includes('transaction.json'), 'the staged record is gone');
      }
      await t.test('and recovery agrees', async () => {
        if (row.code === 'ERR_UPDATE_LEASE_BUSY') return;
        const result = await corvantis.recoverUpdate(box.recover);
        if (row.kept) assert.equal(result.outcome, 'pending');
        else assert.deepEqual(stagingEntries(box), []);
        assert.equal(installedVersion(box), '1.0.0');
      });
    });
  }
});

test('with nothing staged the install at quit says so', async (t) => {
  for (const prepare of [() => {}, (box) => fs.mkdirSync(box.where.staging, { mode: 0o700 })]) {
    const box = sandbox(t);
    prepare(box);
    const error = await rejection(corvantis.installStagedUpdate(box.atQuit));
    assert.ok(error instanceof corvantis.UpdateError);
    assert.equal(error.code, 'ERR_UPDATE_STAGING');
    assert.equal(error.reason, 'nothing-staged');
    assert.equal(leaseIsFree(box.where.installed), true);
  }
});

test('a second stage finds the first waiting and is refused', async (t) => {
  const box = sandbox(t);
  (await staged(t, box))();
  const error = await rejection(corvantis.stageUpdate(box.options));
  assert.equal(error.code, 'ERR_UPDATE_STAGING');
  assert.equal(error.reason, 'not-empty');
  assert.deepEqual({ ...await corvantis.recoverUpdate(box.recover) }, { outcome: 'pending', version: '2.0.0' });
});

// The installed bundle's own version decides: 1.0.0 over 2.0.0, or 2.0.0
// over itself, is refused unless the host allows it.
test('an update not newer than the installed bundle is refused unless allowed', async (t) => {
  const rows = [
    { name: '1.0.0 over 2.0.0', from: 'v2', to: 'v1' },
    { name: '2.0.0 over 2.0.0', from: 'v2', to: 'v2' },
  ];
  for (const row of rows) {
    await t.test(row.name, async (t) => {
      const box = sandbox(t, { from: row.from, to: row.to });
      const before = installedVersion(box);
      const error = await rejection(corvantis.installUpdate(box.options));
      assert.ok(error instanceof corvantis.UpdateError, String(error));
      assert.equal(error.code, 'ERR_UPDATE_DOWNGRADE', error.message);
      assert.equal(installedVersion(box), before);
      assert.deepEqual(stagingEntries(box), []);
      const update = await corvantis.installUpdate({ ...box.options, allowDowngrade: true });
      update.release();
      assert.equal(installedVersion(box), box.options.version);
    });
  }
});
