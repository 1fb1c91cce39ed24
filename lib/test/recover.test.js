'use strict';
// recoverUpdate after real crashes of an installer process (SIGKILL right
// after a step) and after what may happen to the files before the next
// start: it always ends with one whole version installed and nothing staged,
// or refuses with a code and changes nothing.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const corvantis = require('../index.js');
const sysbridge = require('../sysbridge.js');
const { sandbox, installedVersion, treeDigest } = require('./fixtures.js');

const INSTALLER = path.join(__dirname, 'installer.js');

function crashAfter(box, step) {
  const run = spawnSync(process.execPath, [INSTALLER, JSON.stringify(box.options), step], { encoding: 'utf8' });
  assert.equal(run.signal, 'SIGKILL', `the installer was to die after ${step}: ${run.stdout}${run.stderr}`);
}

function stagingEntries(box) {
  return fs.existsSync(box.where.staging) ? fs.readdirSync(box.where.staging) : [];
}

function assertSettled(box, version) {
  assert.equal(installedVersion(box), version);
  assert.deepEqual(stagingEntries(box), []);
  const lease = sysbridge.acquireMacUpdateLease(box.where.installed, true);
  assert.notEqual(lease, null, 'the lease is free');
  sysbridge.releaseMacUpdateLease(lease);
}

// One row per step of installUpdate (and the moment between the
// transaction record and the swap): what recovery finds and what it ends
// with. Once flushed, the staged update waits ('pending') and the install
// at quit puts it in place (the demo's suite walks the same road through
// demo/run.js).
const CRASHES = [
  { after: 'extract', outcome: 'rolled-back', installed: '1.0.0', version: null },
  { after: 'verify', outcome: 'rolled-back', installed: '1.0.0', version: null },
  { after: 'flush', outcome: 'pending', installed: '1.0.0', version: '2.0.0' },
  { after: 'lease', outcome: 'pending', installed: '1.0.0', version: '2.0.0' },
  { after: 'open', outcome: 'pending', installed: '1.0.0', version: '2.0.0' },
  { after: 'recorded', outcome: 'completed', installed: '2.0.0', version: '2.0.0' },
  { after: 'swap', outcome: 'completed', installed: '2.0.0', version: '2.0.0' },
  { after: 'clean', outcome: 'nothing', installed: '2.0.0', version: null },
];

function atQuitOptions(box) {
  const { bundlePath, stagingPath, requirement, version, architecture } = box.options;
  return { bundlePath, stagingPath, requirement, version, architecture };
}

test('a crash after any step is finished, rolled back or kept for the install at quit', async (t) => {
  for (const row of CRASHES) {
    await t.test(`crash after ${row.after}`, async (t) => {
      const box = sandbox(t);
      crashAfter(box, row.after);
      const result = await corvantis.recoverUpdate(box.recover);
      assert.deepEqual({ ...result }, { outcome: row.outcome, version: row.version });
      assert.equal(installedVersion(box), row.installed);
      if (row.outcome === 'pending') {
        assert.deepEqual({ ...await corvantis.recoverUpdate(box.recover) }, { outcome: 'pending', version: '2.0.0' },
          'a pending update waits through any number of starts');
        const update = await corvantis.installStagedUpdate(atQuitOptions(box));
        update.release();
      }
      assertSettled(box, row.outcome === 'pending' ? '2.0.0' : row.installed);
      const again = await corvantis.recoverUpdate(box.recover);
      assert.deepEqual({ ...again }, { outcome: 'nothing', version: null }, 'a later recovery finds nothing');
    });
  }
});

// A staged tree changed after a crash goes, whether it waited for the
// install at quit or was recorded for the swap.
const SPOILED = [
  {
    name: 'tampered with', code: 'ERR_UPDATE_SIGNATURE', reason: 'signature',
    spoil: (box) => fs.appendFileSync(path.join(box.where.staging, 'Corvantis.app', 'Contents', 'Resources', 'app.txt'), 'x'),
  },
  {
    name: 'replaced', code: 'ERR_UPDATE_STAGING', reason: 'replaced',
    spoil: (box) => {
      const staged = path.join(box.where.staging, 'Corvantis.app');
      fs.renameSync(staged, path.join(box.where.staging, 'moved'));
      fs.cpSync(path.join(box.where.staging, 'moved'), staged, { recursive: true });
      fs.rmSync(path.join(box.where.staging, 'moved'), { recursive: true });
    },
  },
];

test('a staged tree changed after a crash is discarded, with a code and a reason', async (t) => {
  for (const row of SPOILED) {
    for (const after of ['flush', 'recorded']) {
      await t.test(`${row.name}, crash after ${after}`, async (t) => {
        const box = sandbox(t);
        crashAfter(box, after);
        row.spoil(box);
        const result = await corvantis.recoverUpdate(box.recover);
        assert.equal(result.outcome, 'discarded');
        assert.equal(result.version, '1.0.0', 'the version that stays installed');
        assert.equal(result.code, row.code);
        assert.equal(result.error.code, row.code);
        assert.equal(result.error.reason, row.reason);
        if (row.code === 'ERR_UPDATE_SIGNATURE') assert.ok(result.error.cause instanceof Error, 'the verifier\'s error is the cause');
        assertSettled(box, '1.0.0');
      });
    }
  }
});

test('what a crash inside the old tree\'s removal left is removed', async (t) => {
  const box = sandbox(t);
  crashAfter(box, 'swap');
  // Part of the old tree is gone already, as if the walk was cut short.
  fs.rmSync(path.join(box.where.staging, 'Corvantis.app', 'Contents', 'Resources'), { recursive: true });
  const result = await corvantis.recoverUpdate(box.recover);
  assert.deepEqual({ ...result }, { outcome: 'completed', version: '2.0.0' });
  assertSettled(box, '2.0.0');
});

test('where nothing was installed, a recorded update is published', async (t) => {
  const box = sandbox(t, { installed: false });
  crashAfter(box, 'recorded');
  assert.equal(fs.existsSync(box.where.installed), false);
  const result = await corvantis.recoverUpdate(box.recover);
  assert.deepEqual({ ...result }, { outcome: 'completed', version: '2.0.0' });
  assertSettled(box, '2.0.0');
});

// Where recovery cannot know what is right it refuses with a code and
// leaves every file as it found it (the lease's and the staging
// directory's lock files may be new).
function filesBut(dir) {
  return treeDigest(dir).split('\n').filter((line) => !/\.(installation|Staging)\.lock/.test(line)).join('\n');
}

const REFUSALS = [
  {
    name: 'a record that is not ours', code: 'ERR_UPDATE_RECORD', step: 'read',
    prepare: (box) => {
      fs.mkdirSync(box.where.staging, { mode: 0o700 });
      const staging = sysbridge.openMacUpdateDirectory(box.where.staging, true);
      sysbridge.writeMacUpdateRecord(staging, Buffer.from('{"format":7}'));
      sysbridge.closeMacUpdateDirectory(staging);
    },
  },
  {
    name: 'an installed bundle that is neither the old nor the new one', code: 'ERR_UPDATE_RECOVERY', step: 'open',
    prepare: (box) => {
      crashAfter(box, 'swap');
      fs.renameSync(box.where.installed, `${box.where.installed}.aside`);
      fs.cpSync(`${box.where.installed}.aside`, box.where.installed, { recursive: true });
    },
  },
  {
    name: 'a lease held by a running application', code: 'ERR_UPDATE_LEASE_BUSY', step: 'lease',
    prepare: (box, t) => {
      crashAfter(box, 'flush');
      const lease = sysbridge.acquireMacUpdateLease(box.where.installed, false);
      t.after(() => sysbridge.releaseMacUpdateLease(lease));
    },
  },
  {
    name: 'a staging directory others may read', code: 'ERR_UPDATE_STAGING', step: 'open',
    prepare: (box) => {
      crashAfter(box, 'flush');
      fs.chmodSync(box.where.staging, 0o755);
    },
  },
];

test('recovery refuses what it cannot settle, and changes nothing', async (t) => {
  for (const row of REFUSALS) {
    await t.test(row.name, async (t) => {
      const box = sandbox(t);
      row.prepare(box, t);
      const before = filesBut(box.dir);
      await assert.rejects(corvantis.recoverUpdate(box.recover), (error) => {
        assert.ok(error instanceof corvantis.UpdateError, String(error));
        assert.equal(error.code, row.code, error.message);
        assert.equal(error.step, row.step);
        return true;
      });
      assert.equal(filesBut(box.dir), before);
    });
  }
});

test('without a staging directory there is nothing to recover', async (t) => {
  const box = sandbox(t);
  assert.deepEqual({ ...await corvantis.recoverUpdate(box.recover) }, { outcome: 'nothing', version: null });
  assert.equal(fs.existsSync(box.where.staging), false);
});

// Cancelled before it starts, or when one of its steps has started,
// recovery stops before the next step with the abort's error; what it did
// not reach is left for the next start.
test('recovery honours its signal between steps', async (t) => {
  for (const at of [null, 'lease', 'open']) {
    await t.test(at === null ? 'aborted before the call' : `aborted when ${at} starts`, async (t) => {
      const box = sandbox(t);
      crashAfter(box, 'swap');
      const before = stagingEntries(box).sort();
      const controller = new AbortController();
      if (at === null) controller.abort();
      const onProgress = (event) => { if (event.name === at && !event.done) controller.abort(); };
      await assert.rejects(corvantis.recoverUpdate(box.recover, { signal: controller.signal, onProgress }), (error) => {
        assert.ok(error instanceof corvantis.UpdateError, String(error));
        assert.equal(error.code, 'ERR_UPDATE_ABORTED');
        assert.equal(error.name, 'AbortError');
        return true;
      });
      assert.deepEqual(stagingEntries(box).sort(), before, 'nothing was removed');
      assert.deepEqual({ ...await corvantis.recoverUpdate(box.recover) }, { outcome: 'completed', version: '2.0.0' });
      assertSettled(box, '2.0.0');
    });
  }
});
