'use strict';
// installUpdate against the real add-on and programs: the whole road, what
// the host hears on the way (progress, log, diagnostics), coded errors with
// nothing left behind, and cancellation up to the swap.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const diagnostics = require('node:diagnostics_channel');
const { spawnSync } = require('node:child_process');
const corvantis = require('../index.js');
const sysbridge = require('../sysbridge.js');
const { sandbox, installedVersion, identityOf, bigArchive } = require('./fixtures.js');
const { makeScratch, removeScratch } = require('../../scripts/lib/scratch.js');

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

  const ticks = [];
  const onProgress = (event) => (!event.done && event.bytes !== undefined ? ticks : events).push(event);
  const result = await corvantis.installUpdate(box.options, { onProgress, log });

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

// On a large update the host hears the bytes while extraction runs (the
// extractor's output grows), not only when it ends.
test('a long extraction reports its bytes while it runs', async (t) => {
  const box = sandbox(t);
  const BIG = 512 << 20;
  const archive = bigArchive(box.archive.path, BIG);
  const ticks = [];
  const onProgress = (event) => { if (!event.done && event.bytes !== undefined) ticks.push(event); };
  await rejectsWith(corvantis.stageUpdate({ ...box.options, archiveSize: archive.size, archiveSha256: archive.sha256 },
    { onProgress }), 'ERR_UPDATE_SIGNATURE', 'verify');
  assert.ok(ticks.length > 0, 'no bytes while extracting');
  for (const [index, tick] of ticks.entries()) {
    assert.equal(tick.name, 'extract');
    assert.equal(tick.phase, 'extracting');
    assert.ok(tick.bytes >= 0 && tick.bytes <= BIG, String(tick.bytes));
    if (index > 0) assert.ok(tick.bytes >= ticks[index - 1].bytes, 'bytes never go back');
  }
  assert.deepEqual(fs.readdirSync(box.where.staging), [], 'the unsigned tree was taken back');
});

test('where nothing is installed the staged bundle is published', async (t) => {
  const box = sandbox(t, { installed: false });
  const result = await corvantis.installUpdate(box.options);
  result.release();
  assert.equal(installedVersion(box), '2.0.0');
  assert.deepEqual(stagingEntries(box), []);
});

// A ZIP holding Corvantis.app and one more top-level entry, which the
// extractor refuses whatever its digest.
function archiveWithStray(box) {
  const script = [
    'import sys, zipfile',
    'with zipfile.ZipFile(sys.argv[1], "w") as z:',
    '    z.writestr("Corvantis.app/Contents/Info.plist", b"x")',
    '    z.writestr("Stray/file", b"y")',
  ].join('\n');
  fs.rmSync(box.archive.path);
  const run = spawnSync('python3', ['-c', script, box.archive.path], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  fs.chmodSync(box.archive.path, 0o600);
  const bytes = fs.readFileSync(box.archive.path);
  box.options.archiveSize = bytes.length;
  box.options.archiveSha256 = crypto.createHash('sha256').update(bytes).digest('hex');
}

// Each row breaks one thing; the update must fail with its code, step and
// the reason the library found, leave 1.0.0 installed, nothing staged and
// the lease free.
const FAILURES = [
  { name: 'a digest of other bytes', code: 'ERR_UPDATE_ARCHIVE', step: 'extract', reason: 'digest',
    change: (box) => { box.options.archiveSha256 = 'f'.repeat(64); } },
  { name: 'a byte count one short', code: 'ERR_UPDATE_ARCHIVE', step: 'extract', reason: 'size',
    change: (box) => { box.options.archiveSize -= 1; } },
  { name: 'an archive writable by others', code: 'ERR_UPDATE_ARCHIVE', step: 'extract', reason: 'not-private',
    change: (box) => { fs.chmodSync(box.archive.path, 0o666); } },
  { name: 'an archive with a second link', code: 'ERR_UPDATE_ARCHIVE', step: 'extract', reason: 'not-private',
    change: (box) => { fs.linkSync(box.archive.path, `${box.archive.path}.again`); } },
  { name: 'an archive of another user', code: 'ERR_UPDATE_ARCHIVE', step: 'extract', reason: 'not-private',
    change: (box) => { fs.chownSync(box.archive.path, 65534, 65534); } },
  { name: 'an archive with an entry beside Corvantis.app', code: 'ERR_UPDATE_ARCHIVE', step: 'extract', reason: 'unsafe-content',
    change: archiveWithStray },
  { name: 'another version than the bundle has', code: 'ERR_UPDATE_SIGNATURE', step: 'verify', reason: 'version',
    change: (box) => { box.options.version = '3.0.0'; } },
  { name: 'the version with a leading v', code: 'ERR_UPDATE_SIGNATURE', step: 'verify', reason: 'version',
    change: (box) => { box.options.version = 'v2.0.0'; } },
  { name: 'a requirement of another identifier', code: 'ERR_UPDATE_SIGNATURE', step: 'verify', reason: 'requirement',
    change: (box) => { box.options.requirement = 'identifier "com.example.other"'; } },
  { name: 'a requirement of another team', code: 'ERR_UPDATE_SIGNATURE', step: 'verify', reason: 'requirement',
    change: (box) => { box.options.requirement = box.options.requirement.replace(/CORVANTIS1/g, 'OTHERTEAM1'); } },
  { name: 'a requirement with a typo', code: 'ERR_UPDATE_SIGNATURE', step: 'verify', reason: 'requirement-syntax',
    change: (box) => { box.options.requirement = 'identifer "com.corvantis.desktop"'; } },
  { name: 'a lease held by another process', code: 'ERR_UPDATE_LEASE_BUSY', step: 'lease',
    change: (box, t) => {
      const lease = sysbridge.acquireMacUpdateLease(box.where.installed, false);
      t.after(() => sysbridge.releaseMacUpdateLease(lease));
      box.heldLease = true;
    } },
];

test('a failing step rejects with its code and reason and leaves the installation as it was', async (t) => {
  for (const row of FAILURES) {
    await t.test(row.name, async (t) => {
      const box = sandbox(t);
      row.change(box, t);
      const error = await rejectsWith(corvantis.installUpdate(box.options), row.code, row.step);
      if (row.code !== 'ERR_UPDATE_LEASE_BUSY') assert.ok(error.cause instanceof Error, 'the native error is the cause');
      assert.equal(error.reason, row.reason, error.message);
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

// Each row: the change, the error class, and the option the text must name.
test('options are checked before anything is touched', async (t) => {
  const rows = [
    ['a relative archive path', { archivePath: 'update.zip' }, RangeError, 'archivePath'],
    ['an upper-case digest', { archiveSha256: 'A'.repeat(64) }, RangeError, 'archiveSha256'],
    ['a size of 0', { archiveSize: 0 }, RangeError, 'archiveSize'],
    ['a size past 8 GiB', { archiveSize: 8589934593 }, RangeError, 'archiveSize'],
    ['a fractional size', { archiveSize: 1.5 }, RangeError, 'archiveSize'],
    ['a size as text', { archiveSize: '12' }, TypeError, 'archiveSize'],
    ['a relative bundle path', { bundlePath: 'Corvantis.app' }, RangeError, 'bundlePath'],
    ['the root as bundle', { bundlePath: '/' }, RangeError, 'bundlePath'],
    ['an empty requirement', { requirement: '' }, RangeError, 'requirement'],
    ['a version that is a number', { version: 2 }, TypeError, 'version'],
    ['an unknown architecture', { architecture: 'ppc' }, RangeError, 'architecture'],
    ['a delta without digest', { delta: { path: '/tmp/d', size: 1 } }, TypeError, 'delta.sha256'],
    ['a misspelt delta', { detla: { path: '/tmp/d', sha256: 'a'.repeat(64), size: 1 } }, RangeError, 'detla'],
    ['a misspelt key of the delta', { delta: { path: '/tmp/d', sha: 'a'.repeat(64), size: 1 } }, RangeError, 'delta.sha'],
    ['allowDowngrade as text', { allowDowngrade: 'yes' }, TypeError, 'allowDowngrade'],
  ];
  for (const [name, change, Kind, option] of rows) {
    await t.test(name, async (t) => {
      const box = sandbox(t);
      const error = await rejectsWith(corvantis.installUpdate({ ...box.options, ...change }), 'ERR_UPDATE_OPTIONS', 'options');
      assert.ok(error instanceof Kind, `a ${Kind.name}: ${error.name}`);
      assert.ok(error.message.includes(option), error.message);
      assert.match(error.message, /received /);
      assert.equal(fs.existsSync(box.where.staging), false);
    });
  }
  await t.test('a signal that is not an AbortSignal', async (t) => {
    const box = sandbox(t);
    const error = await rejectsWith(corvantis.installUpdate(box.options, { signal: {} }), 'ERR_UPDATE_OPTIONS', 'options');
    assert.ok(error instanceof TypeError);
  });
});

// The places the road works in: refused before anything is created, with
// a text that names the rule.
test('a staging directory or bundle path the swap cannot work with is refused first', async (t) => {
  const rows = [
    { name: 'staging inside the installed bundle', rule: /outside the installed bundle/,
      change: (box) => { box.options.stagingPath = path.join(box.where.installed, 'Contents', 'Staging'); } },
    { name: 'staging on another file system', rule: /on the file system of the installed bundle/,
      change: (box, t) => {
        const other = makeScratch('corvantis-lib-elsewhere-');
        const mounted = spawnSync('mount', ['-t', 'tmpfs', 'tmpfs', other]).status === 0;
        t.after(() => {
          if (mounted) spawnSync('umount', [other]);
          removeScratch(other);
        });
        if (!mounted) return t.skip('no tmpfs (not root?)');
        box.options.stagingPath = path.join(other, 'Staging');
        return true;
      } },
    { name: 'a bundle path ending in a slash', rule: /trailing slash/,
      change: (box) => { box.options.bundlePath = `${box.where.installed}/`; } },
    { name: 'a bundle path that is a symbolic link', rule: /not a symbolic link/,
      change: (box) => {
        const link = path.join(box.where.applications, 'Link.app');
        fs.symlinkSync(box.where.installed, link);
        box.options.bundlePath = link;
      } },
  ];
  for (const row of rows) {
    await t.test(row.name, async (t) => {
      const box = sandbox(t);
      if (row.change(box, t) === undefined && t.skipped) return;
      const error = await rejectsWith(corvantis.installUpdate(box.options), 'ERR_UPDATE_OPTIONS', 'options');
      assert.match(error.message, row.rule);
      assert.equal(fs.existsSync(box.options.stagingPath), false, 'no staging directory was made');
      assert.equal(fs.existsSync(path.join(box.where.installed, 'Contents', 'Staging')), false);
      assert.equal(installedVersion(box), '1.0.0');
    });
  }
});

// A host callback never changes the outcome: before the swap, at it or
// after it, what it throws is published and the road goes on.
test('a host callback that throws changes nothing', async (t) => {
  const rows = [
    ['progress when extraction starts', (call) => { call.onProgress = (e) => { if (e.name === 'extract') throw new Error('bar'); }; }],
    ['progress when the swap ends', (call) => { call.onProgress = (e) => { if (e.name === 'swap' && e.done) throw new Error('bar'); }; }],
    ['progress when the clean-up starts', (call) => { call.onProgress = (e) => { if (e.name === 'clean') throw new Error('bar'); }; }],
    ['every log line', (call) => { call.log = { debug: () => { throw new Error('log'); }, info: () => { throw new Error('log'); } }; }],
  ];
  for (const [name, prepare] of rows) {
    await t.test(name, async (t) => {
      const box = sandbox(t);
      const messages = [];
      const onMessage = (message) => messages.push(message);
      diagnostics.subscribe(corvantis.diagnosticsChannel, onMessage);
      t.after(() => diagnostics.unsubscribe(corvantis.diagnosticsChannel, onMessage));
      const call = {};
      prepare(call);
      const update = await corvantis.installUpdate(box.options, call);
      update.release();
      assert.equal(installedVersion(box), '2.0.0');
      assert.deepEqual(stagingEntries(box), []);
      assert.ok(messages.some((m) => m.event === 'callback-failed'), 'the failure was published');
      assert.ok(messages.some((m) => m.step === 'clean' && m.event === 'end'), 'the clean-up ran');
    });
  }
});

test('a signal of another realm is taken by its shape', async (t) => {
  const box = sandbox(t);
  const target = new EventTarget();
  const signal = { aborted: false, reason: undefined,
    addEventListener: target.addEventListener.bind(target), removeEventListener: target.removeEventListener.bind(target) };
  const update = await corvantis.installUpdate(box.options, { signal });
  update.release();
  assert.equal(installedVersion(box), '2.0.0');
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
      assert.equal(error.name, 'AbortError');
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
