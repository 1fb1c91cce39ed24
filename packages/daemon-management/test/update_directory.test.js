'use strict';
// Directory handles: opening, re-validation on every use, leaf names,
// identity strings, closing. Other owners are exercised for real: the suite
// runs as root and starts children as uid 65534.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { sysbridgePath } = require('../../../scripts/lib/native.js');
const { runAsUser, NOBODY } = require('../../../scripts/lib/other-user.js');
const { inScratch } = require('../../../scripts/lib/scratch.js');

const sysbridge = require(sysbridgePath);
const FAILURE = { message: 'The macOS update filesystem operation could not be completed safely.' };

function directory(parent, name, mode, uid) {
  const dir = path.join(parent, name);
  fs.mkdirSync(dir);
  fs.chmodSync(dir, mode);
  if (uid !== undefined) fs.chownSync(dir, uid, uid);
  return dir;
}

function openFileDescriptors() {
  return fs.readdirSync('/proc/self/fd').length;
}

test('opening applies the owner and mode rules', inScratch(async (root, t) => {
  const rows = [
    // mode, owner, opens as non-private, opens as private
    { mode: 0o700, owner: 'self', plain: true, private: true },
    { mode: 0o750, owner: 'self', plain: true, private: false },
    { mode: 0o701, owner: 'self', plain: true, private: false },
    { mode: 0o710, owner: 'self', plain: true, private: false },
    { mode: 0o775, owner: 'self', plain: true, private: false },
    { mode: 0o777, owner: 'self', plain: false, private: false },
    { mode: 0o702, owner: 'self', plain: false, private: false },
    { mode: 0o1777, owner: 'self', plain: false, private: false },
    { mode: 0o700, owner: 'other', plain: false, private: false },
  ];
  for (const [i, row] of rows.entries()) {
    await t.test(`${row.owner} ${row.mode.toString(8)}`, () => {
      const dir = directory(root, `d${i}`, row.mode, row.owner === 'other' ? NOBODY : undefined);
      for (const [flag, expected] of [[false, row.plain], [true, row.private]]) {
        if (expected) {
          const handle = sysbridge.openMacUpdateDirectory(dir, flag);
          assert.equal(handle.path, dir);
          sysbridge.closeMacUpdateDirectory(handle);
        } else {
          assert.throws(() => sysbridge.openMacUpdateDirectory(dir, flag), FAILURE);
        }
      }
    });
  }
}, { prefix: 'update-directory-', mode: 0o755 }));

test('an extended ACL entry refuses a private handle, not a plain one', inScratch((root, t) => {
  const dir = directory(root, 'acl', 0o700);
  for (const entry of ['u:65534:r', 'u:65534:---', 'g:65534:rwx']) {
    execFileSync('setfacl', ['-m', entry, dir]);
    fs.chmodSync(dir, 0o700); // the mask a named entry brings would show as group bits
    assert.throws(() => sysbridge.openMacUpdateDirectory(dir, true), FAILURE, entry);
    sysbridge.closeMacUpdateDirectory(sysbridge.openMacUpdateDirectory(dir, false));
    execFileSync('setfacl', ['-b', dir]);
  }
  execFileSync('setfacl', ['-d', '-m', 'u::rwx,g::---,o::---', dir]);
  assert.throws(() => sysbridge.openMacUpdateDirectory(dir, true), FAILURE, 'default ACL');
  execFileSync('setfacl', ['-k', dir]);
  sysbridge.closeMacUpdateDirectory(sysbridge.openMacUpdateDirectory(dir, true));
}, { prefix: 'update-directory-' }));

test('paths: absolute only, links allowed only before the last component', inScratch((root, t) => {
  const real = directory(root, 'real', 0o700);
  directory(real, 'inner', 0o700);
  fs.symlinkSync(real, path.join(root, 'link'));
  fs.writeFileSync(path.join(root, 'file'), '');

  const handle = sysbridge.openMacUpdateDirectory(path.join(root, 'link', 'inner'), true);
  assert.equal(handle.path, path.join(fs.realpathSync(real), 'inner'));
  sysbridge.closeMacUpdateDirectory(handle);

  const refused = [
    [path.join(root, 'link'), true],
    [path.join(root, 'file'), false],
    [path.join(root, 'missing'), false],
    [path.relative(process.cwd(), real), false],
    ['real', false],
    ['', false],
    [real, 1],
    [real, 'true'],
    [real, null],
    [42, false],
  ];
  for (const [p, flag] of refused) {
    assert.throws(() => sysbridge.openMacUpdateDirectory(p, flag), FAILURE, `${p} ${flag}`);
  }
  assert.throws(() => sysbridge.openMacUpdateDirectory(real), FAILURE);
  assert.throws(() => sysbridge.openMacUpdateDirectory(real, false, false), FAILURE);
}, { prefix: 'update-directory-' }));

test('a failed open leaves no descriptor behind', inScratch((root, t) => {
  const open = directory(root, 'open', 0o777);
  const before = openFileDescriptors();
  for (let i = 0; i < 200; i++) {
    assert.throws(() => sysbridge.openMacUpdateDirectory(open, false), FAILURE);
  }
  assert.equal(openFileDescriptors(), before);
}, { prefix: 'update-directory-' }));

test('every use re-validates the handle', inScratch(async (root, t) => {
  const uses = {
    sync: (h) => sysbridge.syncMacUpdateDirectory(h),
    inspect: (h) => sysbridge.inspectMacUpdateDirectory(h, 'child'),
  };
  const changes = [
    { name: 'writable by others', private: false, change: (d) => fs.chmodSync(d, 0o707), restore: (d) => fs.chmodSync(d, 0o700) },
    { name: 'group bit on a private handle', private: true, change: (d) => fs.chmodSync(d, 0o750), restore: (d) => fs.chmodSync(d, 0o700) },
    { name: 'ACL entry on a private handle', private: true,
      change: (d) => { execFileSync('setfacl', ['-m', 'u:65534:r', d]); fs.chmodSync(d, 0o700); },
      restore: (d) => execFileSync('setfacl', ['-b', d]) },
    { name: 'other owner', private: false, change: (d) => fs.chownSync(d, NOBODY, NOBODY), restore: (d) => fs.chownSync(d, 0, 0) },
    { name: 'moved away', private: false, change: (d) => fs.renameSync(d, `${d}.moved`), restore: (d) => fs.renameSync(`${d}.moved`, d) },
    { name: 'replaced by a link to itself', private: false,
      change: (d) => { fs.renameSync(d, `${d}.real`); fs.symlinkSync(`${d}.real`, d); },
      restore: (d) => { fs.unlinkSync(d); fs.renameSync(`${d}.real`, d); } },
  ];
  for (const [i, row] of changes.entries()) {
    await t.test(row.name, () => {
      const dir = directory(root, `d${i}`, 0o700);
      directory(dir, 'child', 0o700);
      const handle = sysbridge.openMacUpdateDirectory(dir, row.private);
      row.change(dir);
      for (const [use, call] of Object.entries(uses)) {
        assert.throws(() => call(handle), FAILURE, use);
      }
      row.restore(dir);
      sysbridge.syncMacUpdateDirectory(handle);
      assert.match(sysbridge.inspectMacUpdateDirectory(handle, 'child'), /^\d+:\d+$/);
      sysbridge.closeMacUpdateDirectory(handle);
    });
  }
}, { prefix: 'update-directory-' }));

test('a swapped-in directory at the same path is not the pinned one', inScratch((root, t) => {
  const dir = directory(root, 'pinned', 0o700);
  const handle = sysbridge.openMacUpdateDirectory(dir, true);
  fs.renameSync(dir, path.join(root, 'elsewhere'));
  directory(root, 'pinned', 0o700);
  assert.throws(() => sysbridge.syncMacUpdateDirectory(handle), FAILURE);
}, { prefix: 'update-directory-' }));

test('inspect reports identities of directories only', inScratch((root, t) => {
  directory(root, 'dir', 0o755);
  directory(root, '...', 0o755);
  fs.writeFileSync(path.join(root, 'file'), '');
  fs.symlinkSync('dir', path.join(root, 'link'));
  fs.symlinkSync('missing', path.join(root, 'dangling'));
  execFileSync('mkfifo', [path.join(root, 'fifo')]);

  const handle = sysbridge.openMacUpdateDirectory(root, true);
  const inner = sysbridge.openMacUpdateDirectory(path.join(root, 'dir'), false);
  assert.equal(sysbridge.inspectMacUpdateDirectory(handle, 'dir'), inner.identity);
  assert.match(inner.identity, /^[1-9]\d*:[1-9]\d*$/);
  const status = fs.statSync(path.join(root, 'dir'), { bigint: true });
  assert.equal(inner.identity, `${status.dev & 0xffffffffn}:${status.ino}`);
  assert.match(sysbridge.inspectMacUpdateDirectory(handle, '...'), /^\d+:\d+$/);
  assert.equal(sysbridge.inspectMacUpdateDirectory(handle, 'absent'), null);
  for (const name of ['file', 'link', 'dangling', 'fifo']) {
    assert.throws(() => sysbridge.inspectMacUpdateDirectory(handle, name), FAILURE, name);
  }
}, { prefix: 'update-directory-' }));

test('leaf names', inScratch((root, t) => {
  const handle = sysbridge.openMacUpdateDirectory(root, true);
  const accepted = ['...', '.hidden', 'a'.repeat(255), 'é'.repeat(127) + 'a', 'a b', '-'];
  const refused = ['', '.', '..', 'a/b', '/', 'a\\b', 'a:b', 'a\0b', 'a'.repeat(256), 'é'.repeat(128), 7, null];
  for (const name of accepted) {
    assert.equal(sysbridge.inspectMacUpdateDirectory(handle, name), null, JSON.stringify(name));
  }
  for (const name of refused) {
    assert.throws(() => sysbridge.inspectMacUpdateDirectory(handle, name), FAILURE, JSON.stringify(name));
  }
}, { prefix: 'update-directory-' }));

test('path bounds count UTF-8 bytes', inScratch((root, t) => {
  // Build a directory whose path is exactly 1023 bytes, the last component
  // ending in a two-byte character.
  let dir = fs.realpathSync(root);
  while (Buffer.byteLength(dir) < 1023 - 250) {
    dir = path.join(dir, 'x'.repeat(200));
    fs.mkdirSync(dir);
  }
  const rest = 1023 - Buffer.byteLength(dir) - 1;
  const last = 'y'.repeat(rest - 2) + 'é';
  dir = path.join(dir, last);
  fs.mkdirSync(dir);
  assert.equal(Buffer.byteLength(dir), 1023);
  sysbridge.closeMacUpdateDirectory(sysbridge.openMacUpdateDirectory(dir, false));
  assert.throws(() => sysbridge.openMacUpdateDirectory(`${dir}/`, false), FAILURE);
  // A short path whose resolved form is longer than the record can hold.
  fs.mkdirSync(path.join(dir, 'z'));
  fs.symlinkSync(dir, path.join(root, 'short'));
  assert.throws(() => sysbridge.openMacUpdateDirectory(path.join(root, 'short', 'z'), false), FAILURE);
  assert.throws(() => sysbridge.openMacUpdateDirectory(`${root}\0`, false), FAILURE);
}, { prefix: 'update-directory-' }));

test('closing', inScratch((root, t) => {
  directory(root, 'child', 0o700);
  const handle = sysbridge.openMacUpdateDirectory(root, false);
  const { identity, path: where } = handle;
  const before = openFileDescriptors();
  assert.equal(sysbridge.closeMacUpdateDirectory(handle), undefined);
  assert.equal(openFileDescriptors(), before - 1);
  assert.equal(sysbridge.closeMacUpdateDirectory(handle), undefined);
  assert.throws(() => sysbridge.syncMacUpdateDirectory(handle), FAILURE);
  assert.throws(() => sysbridge.inspectMacUpdateDirectory(handle, 'child'), FAILURE);
  assert.equal(handle.identity, identity);
  assert.equal(handle.path, where);
  for (const name of ['identity', 'path']) {
    assert.deepEqual(Object.getOwnPropertyDescriptor(handle, name),
      { value: handle[name], writable: false, enumerable: false, configurable: false });
  }
  assert.deepEqual(Object.keys(handle), []);
}, { prefix: 'update-directory-' }));

test('handles of another kind or forged objects are refused', inScratch((root, t) => {
  const real = sysbridge.openMacUpdateDirectory(root, false);
  const forged = Object.create(null);
  Object.defineProperty(forged, 'identity', { value: real.identity });
  Object.defineProperty(forged, 'path', { value: real.path });
  for (const value of [{}, forged, null, undefined, 1, 'handle', Object.create(real)]) {
    assert.throws(() => sysbridge.syncMacUpdateDirectory(value), FAILURE);
    assert.throws(() => sysbridge.closeMacUpdateDirectory(value), FAILURE);
  }
  sysbridge.closeMacUpdateDirectory(real);
}, { prefix: 'update-directory-' }));

test('as another user: root-owned group-writable directories, own private ones', inScratch((root, t) => {
  const shared = directory(root, 'shared', 0o775);
  const own = directory(root, 'own', 0o700, NOBODY);
  const result = runAsUser(`
    const s = require(nativeDir + '/sysbridge.node');
    const attempt = (p, f) => { try { s.closeMacUpdateDirectory(s.openMacUpdateDirectory(p, f)); return true; } catch (e) { return e.message; } };
    console.log(JSON.stringify({
      sharedPlain: attempt(${JSON.stringify(shared)}, false),
      sharedPrivate: attempt(${JSON.stringify(shared)}, true),
      ownPrivate: attempt(${JSON.stringify(own)}, true),
      rootTemp: attempt(${JSON.stringify(root)}, true),
    }));
  `);
  assert.equal(result.status, 0, result.stderr);
  assert.deepEqual(result.value, {
    sharedPlain: true,
    sharedPrivate: FAILURE.message,
    ownPrivate: true,
    rootTemp: FAILURE.message,
  });
}, { prefix: 'update-directory-', mode: 0o755 }));
