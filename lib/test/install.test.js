'use strict';
// installUpdate against the real add-on and programs: the whole road, what
// the host hears on the way (progress, log, diagnostics), coded errors with
// nothing left behind, and cancellation up to the swap.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const diagnostics = require('node:diagnostics_channel');
const corvantis = require('../index.js');
const sysbridge = require('../sysbridge.js');
const { sandbox, installedVersion, identityOf } = require('./fixtures.js');

const STEP_NAMES = ['extract', 'verify', 'flush', 'lease', 'open', 'swap', 'clean'];

function leaseIsFree(bundlePath) {
  const lease = sysbridge.acquireMacUpdateLease(bundlePath, true);
  if (lease === null) return false;
  sysbridge.releaseMacUpdateLease(lease);
  return true;
}

function stagingEntries(box) {
  return fs.existsSync(box.where.staging) ? fs.readdirSync(box.where.staging) : [];
}

async function rejectsWith(promise, code, step) {
  let caught = null;
  try { await promise; } catch (error) { caught = error; }
  assert.ok(caught, `expected a rejection with ${code}`);
  assert.ok(caught instanceof Error && caught instanceof corvantis.UpdateError, String(caught));
  assert.equal(caught.code, code, caught.stack);
  assert.equal(caught.step, step, caught.message);
  return caught;
}

test('an update is installed, reported step by step, and keeps the lease until released', async (t) => {
  const box = sandbox(t);
  const oldIdentity = identityOf(box.where.installed);
  const events = [];
  const messages = [];
  const logged = [];
  const onMessage = (message) => messages.push(message);
  diagnostics.subscribe(corvantis.diagnosticsChannel, onMessage);
  t.after(() => diagnostics.unsubscribe(corvantis.diagnosticsChannel, onMessage));
  const log = { info: (line) => logged.push(['info', line]), debug: (line) => logged.push(['debug', line]) };

  const result = await corvantis.installUpdate(box.options, { onProgress: (event) => events.push(event), log });

  assert.deepEqual({ ...result }, { version: '2.0.0', bundlePath: box.where.installed });
  assert.equal(installedVersion(box), '2.0.0');
  assert.deepEqual(stagingEntries(box), []);
  assert.equal(fs.statSync(box.where.staging).mode & 0o777, 0o700, 'staging made private');

  assert.deepEqual(events.map((e) => `${e.name}:${e.done}`),
    STEP_NAMES.flatMap((name) => [`${name}:false`, `${name}:true`]));
  events.forEach((event, index) => {
    assert.equal(event.steps, STEP_NAMES.length);
    assert.equal(event.step, Math.floor(index / 2) + 1);
    if (index > 0) assert.ok(event.fraction >= events[index - 1].fraction, 'fraction never goes back');
  });
  assert.equal(events[events.length - 1].fraction, 1);
  assert.equal(events.find((e) => e.name === 'extract' && e.done).bytes, box.archive.bytes);
  assert.ok(new Set(events.map((e) => e.phase)).size === STEP_NAMES.length, 'one tray word per step');

  // The identities in the events are those of the real directories.
  const opened = messages.find((m) => m.operation === 'install' && m.step === 'open' && m.event === 'end');
  assert.equal(opened.identities.installed, oldIdentity);
  assert.equal(opened.identities.staged, identityOf(box.where.installed), 'the staged tree is what is installed now');
  assert.equal(opened.identities.applications, identityOf(box.where.applications));
  assert.ok(logged.some(([level, line]) => level === 'info' && /swap done/.test(line)), JSON.stringify(logged));

  assert.equal(leaseIsFree(box.where.installed), false, 'the lease waits for relaunch or release');
  result.release();
  assert.equal(leaseIsFree(box.where.installed), true);
});

test('where nothing is installed the staged bundle is published', async (t) => {
  const box = sandbox(t, { installed: false });
  const result = await corvantis.installUpdate(box.options);
  result.release();
  assert.equal(installedVersion(box), '2.0.0');
  assert.deepEqual(stagingEntries(box), []);
});

// Each row breaks one thing; the update must fail with its code and step,
// leave 1.0.0 installed, nothing staged and the lease free.
const FAILURES = [
  { name: 'a digest of other bytes', code: 'ERR_UPDATE_ARCHIVE', step: 'extract',
    change: (box) => { box.options.archiveSha256 = 'f'.repeat(64); } },
  { name: 'a byte count one short', code: 'ERR_UPDATE_ARCHIVE', step: 'extract',
    change: (box) => { box.options.archiveSize -= 1; } },
  { name: 'an archive writable by others', code: 'ERR_UPDATE_ARCHIVE', step: 'extract',
    change: (box) => { fs.chmodSync(box.archive.path, 0o666); } },
  { name: 'an archive with a second link', code: 'ERR_UPDATE_ARCHIVE', step: 'extract',
    change: (box) => { fs.linkSync(box.archive.path, `${box.archive.path}.again`); } },
  { name: 'another version than the bundle has', code: 'ERR_UPDATE_SIGNATURE', step: 'verify',
    change: (box) => { box.options.version = '3.0.0'; } },
  { name: 'a requirement of another identifier', code: 'ERR_UPDATE_SIGNATURE', step: 'verify',
    change: (box) => { box.options.requirement = 'identifier "com.example.other"'; } },
  { name: 'a lease held by another process', code: 'ERR_UPDATE_LEASE_BUSY', step: 'lease',
    change: (box, t) => {
      const lease = sysbridge.acquireMacUpdateLease(box.where.installed, false);
      t.after(() => sysbridge.releaseMacUpdateLease(lease));
      box.heldLease = true;
    } },
];

test('a failing step rejects with its code and leaves the installation as it was', async (t) => {
  for (const row of FAILURES) {
    await t.test(row.name, async (t) => {
      const box = sandbox(t);
      row.change(box, t);
      const error = await rejectsWith(corvantis.installUpdate(box.options), row.code, row.step);
      if (row.code !== 'ERR_UPDATE_LEASE_BUSY') assert.ok(error.cause instanceof Error, 'the native error is the cause');
      assert.equal(installedVersion(box), '1.0.0');
      assert.deepEqual(stagingEntries(box), []);
      if (!box.heldLease) assert.equal(leaseIsFree(box.where.installed), true);
    });
  }
});

test('the extractor\'s own line is the cause of an archive error', async (t) => {
  const box = sandbox(t);
  box.options.archiveSha256 = '0'.repeat(64);
  const error = await rejectsWith(corvantis.installUpdate(box.options), 'ERR_UPDATE_ARCHIVE', 'extract');
  assert.equal(error.cause.status, 1);
  assert.notEqual(error.cause.message, '', 'the extractor wrote why');
  assert.ok(error.message.includes(error.cause.message));
});

test('a staging directory that is not private or not empty is refused and left alone', async (t) => {
  const rows = [
    { name: 'readable by the group', prepare: (dir) => { fs.mkdirSync(dir, { mode: 0o750 }); fs.chmodSync(dir, 0o750); } },
    { name: 'owned by another user', prepare: (dir) => { fs.mkdirSync(dir, { mode: 0o700 }); fs.chownSync(dir, 65534, 65534); } },
    { name: 'holding an entry', prepare: (dir) => { fs.mkdirSync(dir, { mode: 0o700 }); fs.writeFileSync(path.join(dir, 'left'), 'x'); } },
    { name: 'a symbolic link', prepare: (dir) => { fs.mkdirSync(`${dir}.real`, { mode: 0o700 }); fs.symlinkSync(`${dir}.real`, dir); } },
  ];
  for (const row of rows) {
    await t.test(row.name, async (t) => {
      const box = sandbox(t);
      row.prepare(box.where.staging);
      const before = fs.lstatSync(box.where.staging);
      const listing = fs.existsSync(box.where.staging) ? fs.readdirSync(box.where.staging) : null;
      await rejectsWith(corvantis.installUpdate(box.options), 'ERR_UPDATE_STAGING', 'extract');
      const after = fs.lstatSync(box.where.staging);
      assert.equal(after.ino, before.ino);
      assert.equal(after.mode, before.mode);
      assert.deepEqual(fs.existsSync(box.where.staging) ? fs.readdirSync(box.where.staging) : null, listing);
      assert.equal(installedVersion(box), '1.0.0');
    });
  }
});

test('options are checked before anything is touched', async (t) => {
  const rows = [
    ['a relative archive path', { archivePath: 'update.zip' }],
    ['an upper-case digest', { archiveSha256: 'A'.repeat(64) }],
    ['a size of 0', { archiveSize: 0 }],
    ['a size past 8 GiB', { archiveSize: 8589934593 }],
    ['a fractional size', { archiveSize: 1.5 }],
    ['a relative bundle path', { bundlePath: 'Corvantis.app' }],
    ['the root as bundle', { bundlePath: '/' }],
    ['an empty requirement', { requirement: '' }],
    ['an unknown architecture', { architecture: 'ppc' }],
    ['a delta without digest', { delta: { path: '/tmp/d', size: 1 } }],
  ];
  for (const [name, change] of rows) {
    await t.test(name, async (t) => {
      const box = sandbox(t);
      await rejectsWith(corvantis.installUpdate({ ...box.options, ...change }), 'ERR_UPDATE_OPTIONS', 'options');
      assert.equal(fs.existsSync(box.where.staging), false);
    });
  }
  await t.test('a signal that is not an AbortSignal', async (t) => {
    const box = sandbox(t);
    await rejectsWith(corvantis.installUpdate(box.options, { signal: {} }), 'ERR_UPDATE_OPTIONS', 'options');
  });
});

// An abort raised when a step starts is seen before the next one; every
// step before the swap can be cancelled and leaves 1.0.0 installed.
test('an abort before the swap cancels and takes back what was staged', async (t) => {
  for (const [index, name] of STEP_NAMES.slice(0, 5).entries()) {
    await t.test(`aborted during ${name}`, async (t) => {
      const box = sandbox(t);
      const controller = new AbortController();
      const reason = new Error(`stop at ${name}`);
      const onProgress = (event) => { if (event.name === name && !event.done) controller.abort(reason); };
      const error = await rejectsWith(corvantis.installUpdate(box.options, { signal: controller.signal, onProgress }),
        'ERR_UPDATE_ABORTED', name === 'extract' ? 'extract' : STEP_NAMES[index + 1]);
      assert.equal(error.cause, reason);
      assert.equal(installedVersion(box), '1.0.0');
      assert.deepEqual(stagingEntries(box), []);
      assert.equal(leaseIsFree(box.where.installed), true);
    });
  }
});

test('an abort once the swap has started is not honoured: the road goes forward', async (t) => {
  for (const name of ['swap', 'clean']) {
    await t.test(`aborted during ${name}`, async (t) => {
      const box = sandbox(t);
      const controller = new AbortController();
      const onProgress = (event) => { if (event.name === name && !event.done) controller.abort(); };
      const result = await corvantis.installUpdate(box.options, { signal: controller.signal, onProgress });
      result.release();
      assert.equal(installedVersion(box), '2.0.0');
      assert.deepEqual(stagingEntries(box), []);
    });
  }
});

test('an already aborted signal stops the road before the extractor starts', async (t) => {
  const box = sandbox(t);
  const controller = new AbortController();
  controller.abort();
  const events = [];
  await rejectsWith(corvantis.installUpdate(box.options, { signal: controller.signal, onProgress: (e) => events.push(e) }),
    'ERR_UPDATE_ABORTED', 'extract');
  assert.deepEqual(events, []);
  assert.equal(fs.existsSync(box.where.staging), false);
});

test('a failure is logged at error level and published with its code', async (t) => {
  const box = sandbox(t);
  box.options.version = '9.9.9';
  const logged = [];
  const messages = [];
  const onMessage = (message) => messages.push(message);
  diagnostics.subscribe(corvantis.diagnosticsChannel, onMessage);
  t.after(() => diagnostics.unsubscribe(corvantis.diagnosticsChannel, onMessage));
  await rejectsWith(corvantis.installUpdate(box.options, { log: { error: (line, details) => logged.push({ line, details }) } }),
    'ERR_UPDATE_SIGNATURE', 'verify');
  assert.equal(logged.length, 1);
  assert.match(logged[0].line, /verify failed/);
  assert.equal(logged[0].details.code, 'ERR_UPDATE_SIGNATURE');
  const failed = messages.find((m) => m.event === 'error');
  assert.equal(failed.step, 'verify');
  assert.equal(failed.code, 'ERR_UPDATE_SIGNATURE');
  assert.equal(failed.identities.staging, identityOf(box.where.staging));
});
