'use strict';
// Installation lease: acquisition and adoption, the lock file's identity and
// owner rules, stale lock files, the lease operations, the exec hand-off and
// exclusion between many processes of different users.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { spawn, spawnSync } = require('node:child_process');
const { once } = require('node:events');
const { Worker } = require('node:worker_threads');

const { sysbridgePath } = require('../../../scripts/lib/native.js');
const { NOBODY, runAsUser, spawnAsUser } = require('../../../scripts/lib/other-user.js');
const { inScratch } = require('../../../scripts/lib/scratch.js');

const bridge = require(sysbridgePath);

const FAILURE = 'The macOS installation lease could not be acquired safely.';
const UNOWNED_CODE = 'MAC_UPDATE_LEASE_UNOWNED';
const UNOWNED_MESSAGE = 'The macOS installation bundle is owned by another user and has no installation lock.';
const O_CLOEXEC = 0o2000000;

function isLeaseFailure(error) {
  return error instanceof Error && error.message === FAILURE && !('code' in error);
}

// A fresh directory that other users may enter, removed when the test
// passed and kept for a look when it failed.
function inWorkspace(body) {
  return inScratch((dir, t) => body(t, dir), { prefix: 'corvantis-lease-', mode: 0o755 });
}

function makeBundle(dir, name = 'Corvantis.app', uid = 0) {
  const bundle = path.join(dir, name);
  fs.mkdirSync(bundle);
  fs.chownSync(bundle, uid, uid);
  return bundle;
}

function lockFileOf(bundle) {
  return path.join(path.dirname(bundle), `.${path.basename(bundle)}.installation.lock`);
}

// A lock file as a previous lease leaves it, owned by uid.
function makeLockFile(bundle, uid = 0) {
  const file = lockFileOf(bundle);
  fs.writeFileSync(file, '');
  fs.chmodSync(file, 0o644);
  fs.chownSync(file, uid, uid);
  return file;
}

function isOpen(descriptor) {
  try {
    fs.fstatSync(descriptor);
    return true;
  } catch (error) {
    if (error.code === 'EBADF') return false;
    throw error;
  }
}

function closeOnExec(descriptor) {
  const info = fs.readFileSync(`/proc/self/fdinfo/${descriptor}`, 'utf8');
  const flags = parseInt(/^flags:\s*([0-7]+)$/m.exec(info)[1], 8);
  return (flags & O_CLOEXEC) !== 0;
}

function inode(file) {
  return fs.lstatSync(file).ino;
}

// Reads a child's standard output line by line.
function lines(stream) {
  const iterator = readline.createInterface({ input: stream })[Symbol.asyncIterator]();
  return async () => {
    const { value, done } = await iterator.next();
    return done ? null : value;
  };
}

function holdAsChild(t, bundle, exclusive, { uid = 0 } = {}) {
  const source = `
    const bridge = require(require('path').join(nativeDir, 'sysbridge.node'));
    const lease = bridge.acquireMacUpdateLease(${JSON.stringify(bundle)}, ${exclusive});
    process.stdout.write(lease === null ? 'busy\\n' : 'held\\n');
    process.stdin.on('data', () => process.exit(0));
  `;
  const child = reaped(t, spawnAsUser(source, { uid, gid: uid }));
  return { child, next: lines(child.stdout) };
}

// A child still running when its test ends, however it ends, is killed.
function reaped(t, child) {
  t.after(() => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  });
  return child;
}

async function endChild(child) {
  const exited = once(child, 'exit');
  child.stdin.end('bye\n');
  await exited;
}

test('path and bundle name bounds', inWorkspace(async (t, dir) => {
  // Builds an existing parent chain so that the whole path has exactly
  // `total` bytes and only its length can be what decides.
  function pathOfLength(total, prefix) {
    let parent = fs.mkdtempSync(path.join(dir, prefix));
    while (total - parent.length - 1 > 236) {
      const room = total - parent.length - 1 - 2;
      parent = path.join(parent, 'd'.repeat(Math.min(200, room)));
      fs.mkdirSync(parent);
    }
    return path.join(parent, 'n'.repeat(total - parent.length - 1));
  }
  const longName = path.join(dir, 'b'.repeat(236));
  const rows = [
    { name: 'a path of 1023 bytes', bundle: pathOfLength(1023, 'p'), granted: true },
    { name: 'a path of 1024 bytes', bundle: pathOfLength(1024, 'q'), granted: false },
    { name: 'a bundle name of 236 bytes', bundle: longName, granted: true },
    { name: 'a bundle name of 237 bytes', bundle: path.join(dir, 'b'.repeat(237)), granted: false },
    { name: 'an empty path', bundle: '', granted: false },
    { name: 'a relative path', bundle: 'Corvantis.app', granted: false },
    { name: 'a path ending in a slash', bundle: `${dir}/Corvantis.app/`, granted: false },
    { name: 'the name "."', bundle: `${dir}/.`, granted: false },
    { name: 'the name ".."', bundle: `${dir}/..`, granted: false },
    { name: 'a NUL inside the path', bundle: `${dir}/Corv\u0000antis.app`, granted: false },
    { name: 'a missing parent directory', bundle: `${dir}/missing/Corvantis.app`, granted: false },
  ];
  assert.equal(Buffer.byteLength(rows[0].bundle), 1023);
  assert.equal(Buffer.byteLength(rows[1].bundle), 1024);
  for (const row of rows) {
    await t.test(row.name, () => {
      if (!row.granted) {
        assert.throws(() => bridge.acquireMacUpdateLease(row.bundle, true), isLeaseFailure);
        return;
      }
      const lease = bridge.acquireMacUpdateLease(row.bundle, true);
      assert.notEqual(lease, null);
      assert.deepEqual(Object.keys(lease), []);
      bridge.validateMacUpdateLease(lease);
      bridge.releaseMacUpdateLease(lease);
    });
  }
  assert.equal(Buffer.byteLength(path.basename(lockFileOf(longName))), 255);
  assert.ok(fs.statSync(lockFileOf(longName)).isFile());
}));

test('a bundle directly under the root directory keeps its lock file there', () => {
  const name = `corvantis-lease-${process.pid}-${Date.now()}.app`;
  const lockFile = `/.${name}.installation.lock`;
  try {
    assert.throws(() => bridge.acquireMacUpdateLease(`/${name}`, false), isLeaseFailure);
    const lease = bridge.acquireMacUpdateLease(`/${name}`, true);
    assert.notEqual(lease, null);
    assert.ok(fs.statSync(lockFile).isFile());
    bridge.releaseMacUpdateLease(lease);
  } finally {
    fs.rmSync(lockFile, { force: true });
  }
});

test('the parent directory is resolved and must be closed to others', inWorkspace(async (t, dir) => {
  const real = path.join(dir, 'real');
  fs.mkdirSync(real, { mode: 0o755 });
  makeBundle(real);
  fs.symlinkSync(real, path.join(dir, 'link'));

  await t.test('through a symbolic link and "." and ".." components', () => {
    for (const bundle of [`${dir}/link/Corvantis.app`, `${dir}/real/../real/./Corvantis.app`]) {
      const lease = bridge.acquireMacUpdateLease(bundle, true);
      assert.notEqual(lease, null);
      assert.ok(fs.statSync(path.join(real, '.Corvantis.app.installation.lock')).isFile());
      // The resolved directory is what the lease watches, not the link.
      fs.unlinkSync(path.join(dir, 'link'));
      fs.symlinkSync(dir, path.join(dir, 'link'));
      bridge.validateMacUpdateLease(lease);
      fs.unlinkSync(path.join(dir, 'link'));
      fs.symlinkSync(real, path.join(dir, 'link'));
      bridge.releaseMacUpdateLease(lease);
    }
    assert.deepEqual(fs.readdirSync(dir).sort(), ['link', 'real']);
  });

  const modes = [
    { mode: 0o777, granted: false },
    { mode: 0o1777, granted: false },
    { mode: 0o757, granted: false },
    { mode: 0o775, owner: NOBODY, granted: true },
    { mode: 0o755, owner: NOBODY, granted: true },
  ];
  for (const row of modes) {
    await t.test(`a parent of mode ${row.mode.toString(8)} owned by ${row.owner ?? 0}`, () => {
      const parent = fs.mkdtempSync(path.join(dir, 'mode-'));
      const bundle = makeBundle(parent);
      fs.chmodSync(parent, row.mode);
      if (row.owner !== undefined) fs.chownSync(parent, row.owner, row.owner);
      for (const exclusive of [true, false]) {
        if (!row.granted) {
          assert.throws(() => bridge.acquireMacUpdateLease(bundle, exclusive), isLeaseFailure);
          continue;
        }
        const lease = bridge.acquireMacUpdateLease(bundle, exclusive);
        assert.notEqual(lease, null);
        bridge.releaseMacUpdateLease(lease);
      }
    });
  }
}));

test('what stands at the bundle path', inWorkspace(async (t, dir) => {
  await t.test('a symbolic link to a directory or a regular file is refused', () => {
    const target = makeBundle(dir, 'Target.app');
    fs.symlinkSync(target, path.join(dir, 'Link.app'));
    fs.writeFileSync(path.join(dir, 'File.app'), '');
    for (const name of ['Link.app', 'File.app']) {
      for (const exclusive of [true, false]) {
        assert.throws(() => bridge.acquireMacUpdateLease(path.join(dir, name), exclusive), isLeaseFailure);
      }
      assert.equal(fs.existsSync(path.join(dir, `.${name}.installation.lock`)), false);
    }
  });

  await t.test('an absent bundle: exclusive creates a 0644 lock file, shared fails', () => {
    const bundle = path.join(dir, 'Absent.app');
    assert.throws(() => bridge.acquireMacUpdateLease(bundle, false), isLeaseFailure);
    assert.equal(fs.existsSync(lockFileOf(bundle)), false);
    const saved = process.umask(0o077);
    let lease;
    try {
      lease = bridge.acquireMacUpdateLease(bundle, true);
    } finally {
      process.umask(saved);
    }
    assert.notEqual(lease, null);
    const status = fs.statSync(lockFileOf(bundle));
    assert.equal(status.mode & 0o7777, 0o644);
    assert.equal(status.uid, 0);
    assert.equal(status.size, 0);
    // A bundle that appears while the lease is held does not disturb it.
    fs.mkdirSync(bundle);
    bridge.validateMacUpdateLease(lease);
    bridge.releaseMacUpdateLease(lease);
  });
}));

test('a bundle of another user without a lock file', inWorkspace(async (t, dir) => {
  const bundle = makeBundle(dir, 'Corvantis.app', NOBODY);
  assert.throws(() => bridge.acquireMacUpdateLease(bundle, false), (error) => {
    assert.equal(error.code, UNOWNED_CODE);
    assert.equal(error.message, UNOWNED_MESSAGE);
    return true;
  });
  assert.throws(() => bridge.acquireMacUpdateLease(bundle, true), isLeaseFailure);
  assert.equal(fs.existsSync(lockFileOf(bundle)), false);
}));

test('a bundle and lock file of another user serve every user', inWorkspace(async (t, dir) => {
  const parent = path.join(dir, 'shared');
  fs.mkdirSync(parent, { mode: 0o755 });
  fs.chownSync(parent, NOBODY, NOBODY);
  const bundle = makeBundle(parent, 'Corvantis.app', NOBODY);

  // The bundle's owner creates the lock file with its first lease.
  const created = runAsUser(`
    const bridge = require(require('path').join(nativeDir, 'sysbridge.node'));
    const lease = bridge.acquireMacUpdateLease(${JSON.stringify(bundle)}, true);
    bridge.validateMacUpdateLease(lease);
    bridge.releaseMacUpdateLease(lease);
    console.log(JSON.stringify(lease !== null));
  `);
  assert.equal(created.value, true, created.stderr);
  assert.equal(fs.statSync(lockFileOf(bundle)).uid, NOBODY);

  await t.test('root takes shared and exclusive leases', () => {
    for (const exclusive of [true, false]) {
      const lease = bridge.acquireMacUpdateLease(bundle, exclusive);
      assert.notEqual(lease, null);
      bridge.validateMacUpdateLease(lease);
      bridge.releaseMacUpdateLease(lease);
    }
    assert.equal(fs.statSync(lockFileOf(bundle)).uid, NOBODY);
  });
}));

test('stale lock files', inWorkspace(async (t, dir) => {
  for (const exclusive of [true, false]) {
    await t.test(`another user's lock file is replaced for a ${exclusive ? 'exclusive' : 'shared'} lease`, () => {
      const parent = fs.mkdtempSync(path.join(dir, 'stale-'));
      fs.chmodSync(parent, 0o755);
      const bundle = makeBundle(parent);
      const stale = makeLockFile(bundle, NOBODY);
      // Held open (without a lock) so that its inode cannot be reused and
      // its link count tells whether it was unlinked.
      const staleOpen = fs.openSync(stale, 'r');
      const lease = bridge.acquireMacUpdateLease(bundle, exclusive);
      assert.notEqual(lease, null);
      assert.equal(fs.fstatSync(staleOpen).nlink, 0);
      const fresh = fs.lstatSync(stale);
      assert.notEqual(fresh.ino, fs.fstatSync(staleOpen).ino);
      fs.closeSync(staleOpen);
      assert.equal(fresh.uid, 0);
      assert.equal(fresh.mode & 0o7777, 0o644);
      bridge.validateMacUpdateLease(lease);
      bridge.releaseMacUpdateLease(lease);
    });
  }

  await t.test('a stale lock file that someone still locks gives null and stays', async () => {
    const parent = fs.mkdtempSync(path.join(dir, 'locked-'));
    fs.chmodSync(parent, 0o755);
    const bundle = makeBundle(parent);
    const stale = makeLockFile(bundle, NOBODY);
    const staleOpen = fs.openSync(stale, 'r');
    // The stale file's owner holds a shared flock on it through flock(1).
    const holder = reaped(t, spawn('flock', ['--shared', '--nonblock', stale, 'sh', '-c', 'echo locked; read line'],
      { uid: NOBODY, gid: NOBODY, stdio: ['pipe', 'pipe', 'inherit'] }));
    assert.equal(await lines(holder.stdout)(), 'locked');
    assert.equal(bridge.acquireMacUpdateLease(bundle, true), null);
    assert.equal(bridge.acquireMacUpdateLease(bundle, false), null);
    assert.equal(fs.fstatSync(staleOpen).nlink, 1);
    assert.equal(inode(stale), fs.fstatSync(staleOpen).ino);
    await endChild(holder);
    const lease = bridge.acquireMacUpdateLease(bundle, false);
    assert.notEqual(lease, null);
    assert.equal(fs.fstatSync(staleOpen).nlink, 0);
    fs.closeSync(staleOpen);
    bridge.releaseMacUpdateLease(lease);
  });

  await t.test('only the bundle owner may replace a lock file', () => {
    const parent = fs.mkdtempSync(path.join(dir, 'owner-'));
    fs.chmodSync(parent, 0o755);
    const bundle = makeBundle(parent, 'Corvantis.app', NOBODY);
    const foreign = makeLockFile(bundle, 0);
    const foreignInode = inode(foreign);
    for (const exclusive of [true, false]) {
      assert.throws(() => bridge.acquireMacUpdateLease(bundle, exclusive), isLeaseFailure);
    }
    assert.equal(inode(foreign), foreignInode);
  });
}));

test('lock files that are refused and left in place', inWorkspace(async (t, dir) => {
  const rows = [
    { name: 'mode 0600', spoil: (file) => fs.chmodSync(file, 0o600) },
    { name: 'mode 0664', spoil: (file) => fs.chmodSync(file, 0o664) },
    { name: 'mode 04644', spoil: (file) => fs.chmodSync(file, 0o4644) },
    { name: 'a second hard link', spoil: (file) => fs.linkSync(file, `${file}.second`) },
    { name: 'content', spoil: (file) => fs.writeFileSync(file, 'x') },
    { name: 'an ACL entry that leaves the mode at 0644', spoil: (file) => setfacl(['-m', `u:${NOBODY}:r,m::r`, file]) },
    { name: 'a symbolic link to a good lock file', replace: (file) => {
      fs.writeFileSync(`${file}.target`, '');
      fs.chmodSync(`${file}.target`, 0o644);
      fs.symlinkSync(`${file}.target`, file);
    } },
    { name: 'a named pipe', replace: (file) => mkfifo(file) },
    { name: 'a directory', replace: (file) => fs.mkdirSync(file) },
  ];
  for (const row of rows) {
    await t.test(row.name, () => {
      const parent = fs.mkdtempSync(path.join(dir, 'spoiled-'));
      fs.chmodSync(parent, 0o755);
      const bundle = makeBundle(parent);
      const file = lockFileOf(bundle);
      if (row.replace) row.replace(file);
      else row.spoil(makeLockFile(bundle));
      const before = fs.lstatSync(file);
      for (const exclusive of [true, false]) {
        assert.throws(() => bridge.acquireMacUpdateLease(bundle, exclusive), isLeaseFailure);
      }
      const after = fs.lstatSync(file);
      assert.equal(after.ino, before.ino);
      assert.equal(after.mode, before.mode);
    });
  }
}));

function setfacl(args) {
  const result = spawnSync('setfacl', args, { encoding: 'utf8' });
  assert.equal(result.status, 0, result.stderr);
}

function mkfifo(file) {
  const result = spawnSync('mkfifo', ['-m', '0644', file], { encoding: 'utf8' });
  assert.equal(result.status, 0, result.stderr);
}

test('leases exclude each other within a process and between processes', inWorkspace(async (t, dir) => {
  const bundle = makeBundle(dir);

  await t.test('in one process', () => {
    const first = bridge.acquireMacUpdateLease(bundle, true);
    assert.notEqual(first, null);
    assert.equal(bridge.acquireMacUpdateLease(bundle, true), null);
    assert.equal(bridge.acquireMacUpdateLease(bundle, false), null);
    bridge.releaseMacUpdateLease(first);
    const shared = [bridge.acquireMacUpdateLease(bundle, false), bridge.acquireMacUpdateLease(bundle, false)];
    assert.ok(shared.every((lease) => lease !== null));
    assert.equal(bridge.acquireMacUpdateLease(bundle, true), null);
    shared.forEach((lease) => bridge.releaseMacUpdateLease(lease));
    const again = bridge.acquireMacUpdateLease(bundle, true);
    assert.notEqual(again, null);
    bridge.releaseMacUpdateLease(again);
  });

}));

// A lease held by another process, of root or of another user, against
// attempts by root and by the other user: what conflicts gives null, and
// once the holder is gone the first contender gets its lease.
const HOLDERS = [
  { name: 'root holds an exclusive lease', owner: 0, holder: { uid: 0, exclusive: true },
    tries: [{ uid: 0, exclusive: true, granted: false }, { uid: 0, exclusive: false, granted: false },
      { uid: NOBODY, exclusive: false, granted: false }] },
  { name: 'the other user holds an exclusive lease on its own bundle', owner: NOBODY,
    holder: { uid: NOBODY, exclusive: true },
    tries: [{ uid: 0, exclusive: true, granted: false }, { uid: 0, exclusive: false, granted: false }] },
  { name: 'root holds a shared lease on the other user\'s bundle', owner: NOBODY, holder: { uid: 0, exclusive: false },
    tries: [{ uid: NOBODY, exclusive: true, granted: false }, { uid: NOBODY, exclusive: false, granted: true }] },
  { name: 'the other user holds a shared lease on root\'s bundle', owner: 0, holder: { uid: NOBODY, exclusive: false },
    tries: [{ uid: 0, exclusive: true, granted: false }, { uid: 0, exclusive: false, granted: true }] },
];

// One attempt, in this process for root, in a child process for another
// user; true when a lease was granted (and at once given up).
function tryLease(bundle, { uid, exclusive }) {
  if (uid === 0) {
    const lease = bridge.acquireMacUpdateLease(bundle, exclusive);
    if (lease !== null) bridge.releaseMacUpdateLease(lease);
    return lease !== null;
  }
  const result = runAsUser(`
    const bridge = require(require('path').join(nativeDir, 'sysbridge.node'));
    const lease = bridge.acquireMacUpdateLease(${JSON.stringify(bundle)}, ${exclusive});
    if (lease !== null) bridge.releaseMacUpdateLease(lease);
    console.log(JSON.stringify(lease !== null));
  `, { uid, gid: uid });
  assert.equal(typeof result.value, 'boolean', result.stderr);
  return result.value;
}

test('a lease held in another process, whoever holds it', inWorkspace(async (t, dir) => {
  for (const row of HOLDERS) {
    await t.test(row.name, async () => {
      const parent = fs.mkdtempSync(path.join(dir, 'held-'));
      fs.chmodSync(parent, 0o755);
      const bundle = makeBundle(parent, 'Corvantis.app', row.owner);
      makeLockFile(bundle, row.owner);
      const holder = holdAsChild(t, bundle, row.holder.exclusive, { uid: row.holder.uid });
      assert.equal(await holder.next(), 'held');
      for (const attempt of row.tries) {
        assert.equal(tryLease(bundle, attempt), attempt.granted, JSON.stringify(attempt));
      }
      await endChild(holder.child);
      assert.equal(tryLease(bundle, { ...row.tries[0], exclusive: true }), true, 'free once the holder is gone');
    });
  }
}));

test('a lease stops being valid when its files are tampered with', inWorkspace(async (t, dir) => {
  const rows = [
    { name: 'lock file unlinked', valid: false, change: ({ lock }) => fs.unlinkSync(lock) },
    { name: 'a byte written into the lock file', valid: false, change: ({ lock }) => fs.appendFileSync(lock, 'x') },
    { name: 'lock file mode 0640', valid: false, change: ({ lock }) => fs.chmodSync(lock, 0o640) },
    { name: 'lock file given away', valid: false, change: ({ lock }) => fs.chownSync(lock, NOBODY, NOBODY) },
    { name: 'lock file hard-linked', valid: false, change: ({ lock }) => fs.linkSync(lock, `${lock}.second`) },
    { name: 'lock file given an ACL entry', valid: false, change: ({ lock }) => setfacl(['-m', `u:${NOBODY}:r,m::r`, lock]) },
    { name: 'lock file replaced by a good one', valid: false, change: ({ lock }) => {
      fs.renameSync(lock, `${lock}.old`);
      fs.writeFileSync(lock, '');
      fs.chmodSync(lock, 0o644);
    } },
    { name: 'parent opened to others', valid: false, change: ({ parent }) => fs.chmodSync(parent, 0o757) },
    { name: 'parent given away', valid: false, change: ({ parent }) => fs.chownSync(parent, NOBODY, NOBODY) },
    { name: 'parent moved', valid: false, change: ({ parent }) => fs.renameSync(parent, `${parent}.moved`) },
    { name: 'parent replaced by a symbolic link to it', valid: false, change: ({ parent }) => {
      fs.renameSync(parent, `${parent}.moved`);
      fs.symlinkSync(`${parent}.moved`, parent);
    } },
    { name: 'bundle renamed', valid: true, change: ({ bundle }) => fs.renameSync(bundle, `${bundle}.old`) },
    { name: 'bundle removed', valid: true, change: ({ bundle }) => fs.rmdirSync(bundle) },
  ];
  for (const row of rows) {
    await t.test(row.name, () => {
      const parent = fs.mkdtempSync(path.join(dir, 'tamper-'));
      fs.chmodSync(parent, 0o755);
      const bundle = makeBundle(parent);
      const lease = bridge.acquireMacUpdateLease(bundle, true);
      assert.notEqual(lease, null);
      row.change({ parent, bundle, lock: lockFileOf(bundle) });
      if (row.valid) {
        assert.equal(bridge.validateMacUpdateLease(lease), undefined);
        const descriptor = bridge.prepareMacUpdateLeaseExec(lease);
        assert.ok(descriptor >= 3);
      } else {
        assert.throws(() => bridge.validateMacUpdateLease(lease), isLeaseFailure);
        assert.throws(() => bridge.prepareMacUpdateLeaseExec(lease), isLeaseFailure);
      }
      assert.equal(bridge.releaseMacUpdateLease(lease), undefined);
    });
  }
}));

test('preparing, cancelling and releasing', inWorkspace(async (t, dir) => {
  const bundle = makeBundle(dir);

  await t.test('an exclusive lease is prepared once until cancelled', () => {
    const lease = bridge.acquireMacUpdateLease(bundle, true);
    const descriptor = bridge.prepareMacUpdateLeaseExec(lease);
    assert.ok(Number.isInteger(descriptor) && descriptor >= 3);
    assert.equal(closeOnExec(descriptor), false);
    assert.equal(fs.fstatSync(descriptor).ino, inode(lockFileOf(bundle)));
    assert.throws(() => bridge.prepareMacUpdateLeaseExec(lease), isLeaseFailure);
    assert.ok(isOpen(descriptor));
    assert.equal(bridge.cancelMacUpdateLeaseExec(lease), undefined);
    assert.equal(isOpen(descriptor), false);
    assert.equal(bridge.cancelMacUpdateLeaseExec(lease), undefined);
    const again = bridge.prepareMacUpdateLeaseExec(lease);
    assert.ok(again >= 3);
    assert.equal(closeOnExec(again), false);
    bridge.releaseMacUpdateLease(lease);
    assert.equal(isOpen(again), false);
  });

  await t.test('a shared lease cannot be prepared', () => {
    const lease = bridge.acquireMacUpdateLease(bundle, false);
    assert.throws(() => bridge.prepareMacUpdateLeaseExec(lease), isLeaseFailure);
    bridge.validateMacUpdateLease(lease);
    bridge.releaseMacUpdateLease(lease);
  });

  await t.test('a released lease', () => {
    const lease = bridge.acquireMacUpdateLease(bundle, true);
    assert.equal(bridge.releaseMacUpdateLease(lease), undefined);
    const other = bridge.acquireMacUpdateLease(bundle, true);
    assert.notEqual(other, null);
    assert.equal(bridge.releaseMacUpdateLease(lease), undefined);
    assert.equal(bridge.cancelMacUpdateLeaseExec(lease), undefined);
    assert.throws(() => bridge.validateMacUpdateLease(lease), isLeaseFailure);
    assert.throws(() => bridge.prepareMacUpdateLeaseExec(lease), isLeaseFailure);
    bridge.releaseMacUpdateLease(other);
    assert.ok(fs.existsSync(lockFileOf(bundle)));
  });

  await t.test('a child that inherited the exec descriptor keeps the lock', async () => {
    const lease = bridge.acquireMacUpdateLease(bundle, true);
    const descriptor = bridge.prepareMacUpdateLeaseExec(lease);
    const stdio = ['pipe', 'pipe', 'inherit'];
    while (stdio.length < descriptor) stdio.push('ignore');
    stdio.push(descriptor);
    const child = reaped(t, spawn(process.execPath, ['-e', `
      require('fs').fstatSync(${descriptor});
      process.stdout.write('inherited\\n');
      process.stdin.on('data', () => process.exit(0));
    `], { stdio }));
    assert.equal(await lines(child.stdout)(), 'inherited');
    bridge.releaseMacUpdateLease(lease);
    assert.equal(isOpen(descriptor), false);
    assert.equal(bridge.acquireMacUpdateLease(bundle, true), null);
    assert.equal(bridge.acquireMacUpdateLease(bundle, false), null);
    await endChild(child);
    const after = bridge.acquireMacUpdateLease(bundle, true);
    assert.notEqual(after, null);
    bridge.releaseMacUpdateLease(after);
  });
}));

test('adoption', inWorkspace(async (t, dir) => {
  const bundle = makeBundle(dir);

  await t.test('refused descriptor numbers', () => {
    const lease = bridge.acquireMacUpdateLease(bundle, true);
    const closeOnExecDescriptor = fs.openSync(lockFileOf(bundle), 'r');
    const rows = [0, 1, 2, 3.5, NaN, Infinity, -Infinity, -4, 2147483648, 2147483647, '5', null,
      closeOnExecDescriptor];
    for (const value of rows) {
      assert.throws(() => bridge.adoptMacUpdateLease(bundle, value), isLeaseFailure, String(value));
    }
    assert.ok(isOpen(closeOnExecDescriptor));
    fs.closeSync(closeOnExecDescriptor);
    bridge.releaseMacUpdateLease(lease);
  });

  // A program started with the exec descriptor adopts it; the lease then
  // lives on the adopter's own duplicate of the same open file description.
  await t.test('an adopted lease replaces the passed descriptor by its own', async () => {
    const lease = bridge.acquireMacUpdateLease(bundle, true);
    const descriptor = bridge.prepareMacUpdateLeaseExec(lease);
    const adopter = inheritingChild(t, descriptor, `
      const lease = bridge.adoptMacUpdateLease(bundle, descriptor);
      bridge.validateMacUpdateLease(lease);
      const again = bridge.prepareMacUpdateLeaseExec(lease);
      console.log(JSON.stringify({ passedOpen: isOpen(descriptor), again }));
      process.stdin.once('data', () => { bridge.releaseMacUpdateLease(lease); console.log('released'); });
    `, { bundle });
    const adopted = JSON.parse(await adopter.next());
    assert.equal(adopted.passedOpen, false);
    assert.ok(adopted.again >= 3);
    bridge.releaseMacUpdateLease(lease);
    assert.equal(bridge.acquireMacUpdateLease(bundle, false), null);
    adopter.child.stdin.write('release\n');
    assert.equal(await adopter.next(), 'released');
    const free = bridge.acquireMacUpdateLease(bundle, false);
    assert.notEqual(free, null);
    bridge.releaseMacUpdateLease(free);
    await endChild(adopter.child);
  });

  await t.test('failed adoptions leave the passed descriptor open', async () => {
    const other = makeBundle(dir, 'Other.app');
    const rows = [
      { name: 'the bundle is absent', bundle: path.join(dir, 'Absent.app') },
      { name: 'the descriptor belongs to another bundle', bundle: other },
      { name: 'a relative path', bundle: 'Corvantis.app' },
    ];
    const lease = bridge.acquireMacUpdateLease(bundle, true);
    const descriptor = bridge.prepareMacUpdateLeaseExec(lease);
    const adopter = inheritingChild(t, descriptor, `
      const outcomes = rows.map((row) => {
        let message = null;
        try { bridge.adoptMacUpdateLease(row.bundle, descriptor); } catch (error) { message = error.message; }
        return { message, open: isOpen(descriptor) };
      });
      console.log(JSON.stringify(outcomes));
    `, { rows });
    const outcomes = JSON.parse(await adopter.next());
    for (const [index, row] of rows.entries()) {
      assert.deepEqual(outcomes[index], { message: FAILURE, open: true }, row.name);
    }
    bridge.releaseMacUpdateLease(lease);
    await endChild(adopter.child);
  });

  // Adopting in the preparing process would close the number the lease
  // records; the lease's cancel would then close whatever file got it next.
  const preparers = [
    { name: 'on the same thread', adopt: (descriptor) => {
      try { bridge.adoptMacUpdateLease(bundle, descriptor); return null; } catch (error) { return error.message; }
    } },
    { name: 'on a worker thread', adopt: (descriptor) => adoptOnWorker(bundle, descriptor) },
  ];
  for (const row of preparers) {
    await t.test(`a live lease's exec descriptor is not adopted in its own process, ${row.name}`, async () => {
      const lease = bridge.acquireMacUpdateLease(bundle, true);
      const descriptor = bridge.prepareMacUpdateLeaseExec(lease);
      assert.equal(await row.adopt(descriptor), FAILURE);
      assert.ok(isOpen(descriptor));
      assert.equal(fs.fstatSync(descriptor).ino, inode(lockFileOf(bundle)));
      const unrelated = fs.openSync(path.join(dir, 'unrelated'), 'w');
      assert.notEqual(unrelated, descriptor);
      bridge.cancelMacUpdateLeaseExec(lease);
      assert.equal(isOpen(descriptor), false);
      assert.ok(isOpen(unrelated), 'the cancel closed its own descriptor, not the file opened after');
      fs.closeSync(unrelated);
      assert.equal(bridge.acquireMacUpdateLease(bundle, false), null, 'the lease itself still holds');
      bridge.releaseMacUpdateLease(lease);
    });
  }
}));

// A child Node process that inherits `descriptor` under the same number, as
// a program started by exec does. The source sees `bridge`, `descriptor`,
// `isOpen` and the given values; it reports by lines on standard output.
function inheritingChild(t, descriptor, source, values) {
  const stdio = ['pipe', 'pipe', 'inherit'];
  while (stdio.length < descriptor) stdio.push('ignore');
  stdio.push(descriptor);
  const prelude = `
    const fs = require('fs');
    const bridge = require(${JSON.stringify(sysbridgePath)});
    const descriptor = ${descriptor};
    ${isOpen.toString()}
    ${Object.entries(values).map(([name, value]) => `const ${name} = ${JSON.stringify(value)};`).join('\n')}
  `;
  const child = reaped(t, spawn(process.execPath, ['-e', prelude + source], { stdio }));
  return { child, next: lines(child.stdout) };
}

// Tries the adoption on a worker thread, which loads the add-on in an
// environment of its own; resolves to the error message, or null.
async function adoptOnWorker(bundle, descriptor) {
  const worker = new Worker(`
    const { parentPort, workerData } = require('worker_threads');
    const bridge = require(workerData.sysbridgePath);
    try {
      bridge.adoptMacUpdateLease(workerData.bundle, workerData.descriptor);
      parentPort.postMessage(null);
    } catch (error) {
      parentPort.postMessage(error.message);
    }
  `, { eval: true, workerData: { sysbridgePath, bundle, descriptor } });
  const [message] = await once(worker, 'message');
  await once(worker, 'exit');
  return message;
}

test('wrong calls throw the lease message', inWorkspace(async (t, dir) => {
  const bundle = makeBundle(dir);
  const lease = bridge.acquireMacUpdateLease(bundle, false);
  const ownershipLock = bridge.acquireLock(path.join(dir, 'owner.lock'));
  const handles = [{}, ownershipLock, 5, null, undefined, 'lease'];
  if (typeof bridge.openMacUpdateDirectory === 'function') {
    handles.push(bridge.openMacUpdateDirectory(dir, false));
  }
  for (const name of ['prepareMacUpdateLeaseExec', 'cancelMacUpdateLeaseExec', 'releaseMacUpdateLease',
    'validateMacUpdateLease']) {
    assert.throws(() => bridge[name](), isLeaseFailure, name);
    assert.throws(() => bridge[name](lease, lease), isLeaseFailure, name);
    for (const handle of handles) {
      assert.throws(() => bridge[name](handle), isLeaseFailure, `${name}(${String(handle)})`);
    }
  }
  for (const args of [[], [bundle], [bundle, true, true], [bundle, 1], [bundle, 'true'], [bundle, undefined],
    [bundle, null], [5, true]]) {
    assert.throws(() => bridge.acquireMacUpdateLease(...args), isLeaseFailure, JSON.stringify(args));
  }
  for (const args of [[], [bundle], [bundle, 3, 3]]) {
    assert.throws(() => bridge.adoptMacUpdateLease(...args), isLeaseFailure, JSON.stringify(args));
  }
  bridge.validateMacUpdateLease(lease);
  bridge.releaseMacUpdateLease(lease);
  bridge.releaseLock(ownershipLock);
}));

test('the exec hand-off never leaves the lease free', { timeout: 60000 }, inWorkspace(async (t, dir) => {
  const bundle = makeBundle(dir);
  const markFile = path.join(dir, 'mark');
  const predecessor = reaped(t, spawn(process.execPath, [path.join(__dirname, 'lease_predecessor.js'), sysbridgePath, bundle,
    path.join(__dirname, 'lease_successor.js')], { stdio: ['pipe', 'pipe', 'inherit'] }));
  const fromPredecessor = lines(predecessor.stdout);
  const held = await fromPredecessor();
  assert.match(held, /^held \d+$/);

  const poller = reaped(t, spawn(process.execPath,
    [path.join(__dirname, 'lease_poller.js'), sysbridgePath, bundle, markFile],
    { stdio: ['ignore', 'pipe', 'inherit'] }));
  const fromPoller = lines(poller.stdout);
  assert.equal(await fromPoller(), 'polling');

  predecessor.stdin.write('go\n');
  const adopted = await fromPredecessor();
  assert.equal(adopted, `adopted ${predecessor.pid} true`);
  assert.equal(held, `held ${predecessor.pid}`);

  // The mark comes after the adoption was reported: the poller's attempts
  // after it all meet the adopted lease.
  fs.writeFileSync(markFile, '');
  const report = JSON.parse(await fromPoller());
  assert.equal(report.granted, 0);
  assert.equal(report.afterMark, 500);

  const exited = once(predecessor, 'exit');
  predecessor.stdin.end('exit\n');
  assert.deepEqual(await exited, [0, null]);
  const lease = bridge.acquireMacUpdateLease(bundle, true);
  assert.notEqual(lease, null);
  bridge.releaseMacUpdateLease(lease);
}));

test('exclusive and shared leases never overlap under load', { timeout: 120000 }, inWorkspace(async (t, dir) => {
  const WORKERS = 60;
  const OTHER_USER_WORKERS = 12;
  const bundle = makeBundle(dir);
  makeLockFile(bundle);
  const log = path.join(dir, 'holders.log');
  fs.writeFileSync(log, '');
  fs.chmodSync(log, 0o666);
  const config = { bundle, log, rounds: 40, exclusiveShare: 0.3, patienceMs: 30000 };
  const source = `const config = ${JSON.stringify(config)};\n` +
    fs.readFileSync(path.join(__dirname, 'lease_worker.js'), 'utf8');

  const workers = [];
  for (let i = 0; i < WORKERS; i += 1) {
    const uid = i < OTHER_USER_WORKERS ? NOBODY : 0;
    const child = reaped(t, spawnAsUser(source, { uid, gid: uid }));
    workers.push({ child, next: lines(child.stdout), exit: once(child, 'exit') });
  }
  for (const worker of workers) assert.equal(await worker.next(), 'ready');
  for (const worker of workers) worker.child.stdin.write('g');

  const totals = { exclusive: 0, shared: 0 };
  for (const worker of workers) {
    const held = JSON.parse(await worker.next());
    totals.exclusive += held.exclusive;
    totals.shared += held.shared;
    assert.deepEqual(await worker.exit, [0, null]);
  }

  const holders = { X: new Set(), S: new Set() };
  const entries = fs.readFileSync(log, 'utf8').trim().split('\n');
  for (const [index, entry] of entries.entries()) {
    const [, sign, mode, pid] = /^([+-])([XS]) (\d+)$/.exec(entry);
    if (sign === '-') {
      assert.ok(holders[mode].delete(pid), `line ${index + 1}: release without hold`);
      continue;
    }
    assert.equal(holders.X.size, 0, `line ${index + 1}: ${entry} while ${[...holders.X]} held exclusively`);
    if (mode === 'X') assert.equal(holders.S.size, 0, `line ${index + 1}: ${entry} while shared leases were held`);
    holders[mode].add(pid);
  }
  assert.equal(entries.length, 2 * (totals.exclusive + totals.shared));
  assert.ok(totals.exclusive > 0 && totals.shared > 0);
}));

test('a collected lease handle gives its lock up', inWorkspace(async (t, dir) => {
  const bundle = makeBundle(dir);
  const result = spawnSync(process.execPath, ['--expose-gc', '-e', `
    const bridge = require(${JSON.stringify(sysbridgePath)});
    const bundle = ${JSON.stringify(bundle)};
    (async () => {
      let lease = bridge.acquireMacUpdateLease(bundle, true);
      bridge.prepareMacUpdateLeaseExec(lease);
      const heldBefore = bridge.acquireMacUpdateLease(bundle, false) === null;
      lease = null;
      let rounds = 0;
      let again = null;
      while (again === null && rounds < 50) {
        global.gc();
        await new Promise((resolve) => setImmediate(resolve));
        again = bridge.acquireMacUpdateLease(bundle, true);
        rounds += 1;
      }
      console.log(JSON.stringify({ heldBefore, freed: again !== null }));
    })();
  `], { encoding: 'utf8', timeout: 30000 });
  assert.equal(result.status, 0, result.stderr);
  // The finalizer closed the exec descriptor too: nothing kept the lock.
  assert.deepEqual(JSON.parse(result.stdout), { heldBefore: true, freed: true });
}));
