'use strict';
// What every sysbridge function shares: how the functions are defined on
// the exports, exact argument counts, bounded strings, and handle kinds.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { sysbridgePath } = require('../../../scripts/lib/native.js');
const { scratchFor } = require('../../../scripts/lib/scratch.js');

const sysbridge = require(sysbridgePath);
const FILESYSTEM = 'The macOS update filesystem operation could not be completed safely.';

// Registration order: process lifetime, memory, verification, filesystem, lease.
const FUNCTIONS = [
  'acquireLock', 'releaseLock', 'guardParent', 'replaceProcess',
  'applicationMemory',
  'verifyMacBundle',
  'openMacUpdateDirectory', 'closeMacUpdateDirectory', 'removeEmptyMacUpdateDirectory',
  'syncMacUpdateDirectory', 'syncMacUpdateTree', 'removeMacUpdateTree',
  'inspectMacUpdateDirectory', 'readMacUpdateRecord', 'removeMacUpdateRecord',
  'writeMacUpdateRecord', 'exchangeMacUpdateDirectories', 'publishMacUpdateDirectory',
  'acquireMacUpdateLease', 'adoptMacUpdateLease', 'prepareMacUpdateLeaseExec',
  'cancelMacUpdateLeaseExec', 'releaseMacUpdateLease', 'validateMacUpdateLease',
];

// Argument counts of the update-directory family, which shares one message.
const FILESYSTEM_ARITY = {
  openMacUpdateDirectory: 2, closeMacUpdateDirectory: 1, removeEmptyMacUpdateDirectory: 3,
  syncMacUpdateDirectory: 1, syncMacUpdateTree: 3, removeMacUpdateTree: 3,
  inspectMacUpdateDirectory: 2, readMacUpdateRecord: 1, removeMacUpdateRecord: 2,
  writeMacUpdateRecord: 2, exchangeMacUpdateDirectories: 6, publishMacUpdateDirectory: 5,
};

test('the exports hold all functions, in registration order, fixed', () => {
  assert.deepEqual(Object.keys(sysbridge), []);
  assert.deepEqual(Object.getOwnPropertyNames(sysbridge), FUNCTIONS);
  for (const name of FUNCTIONS) {
    const descriptor = Object.getOwnPropertyDescriptor(sysbridge, name);
    assert.equal(typeof descriptor.value, 'function', name);
    assert.equal(descriptor.writable, false, name);
    assert.equal(descriptor.enumerable, false, name);
    assert.equal(descriptor.configurable, false, name);
    assert.throws(() => { 'use strict'; sysbridge[name] = null; }, TypeError);
    assert.throws(() => { 'use strict'; delete sysbridge[name]; }, TypeError);
    assert.equal(typeof sysbridge[name], 'function');
  }
});

test('one argument too many or too few is refused', () => {
  for (const [name, arity] of Object.entries(FILESYSTEM_ARITY)) {
    for (const count of [0, arity - 1, arity + 1]) {
      if (count === arity) continue;
      const args = Array.from({ length: count }, () => '/');
      const error = (() => { try { sysbridge[name](...args); } catch (e) { return e; } })();
      assert.ok(error instanceof Error, `${name} with ${count}`);
      assert.equal(error.message, FILESYSTEM, `${name} with ${count}`);
      assert.equal(error.code, undefined);
      assert.equal(Object.getPrototypeOf(error), Error.prototype);
    }
  }
});

test('strings: the bound counts UTF-8 bytes, U+0000 is refused', (t) => {
  const dir = scratchFor(t, { prefix: 'conventions-' });
  const handle = sysbridge.openMacUpdateDirectory(dir, true);
  const rows = [
    { leaf: 'x'.repeat(255), ok: true },
    { leaf: 'x'.repeat(256), ok: false },
    { leaf: '€'.repeat(85), ok: true }, // 255 bytes
    { leaf: '€'.repeat(85) + 'x', ok: false }, // 256 bytes, 86 characters
    { leaf: '😀'.repeat(63) + 'xyz', ok: true }, // 255 bytes in surrogate pairs
    { leaf: 'a\u0000b', ok: false },
    { leaf: '\u0000', ok: false },
  ];
  for (const row of rows) {
    const call = () => sysbridge.inspectMacUpdateDirectory(handle, row.leaf);
    if (row.ok) assert.equal(call(), null, `${Buffer.byteLength(row.leaf)} bytes`);
    else assert.throws(call, { message: FILESYSTEM }, JSON.stringify(row.leaf).slice(0, 20));
  }
  assert.throws(() => sysbridge.openMacUpdateDirectory(`${dir}\u0000/x`, false), { message: FILESYSTEM });
  sysbridge.closeMacUpdateDirectory(handle);
});

test('booleans are never converted from other values', (t) => {
  const dir = scratchFor(t, { prefix: 'conventions-' });
  for (const flag of [0, 1, 'false', '', null, undefined, {}, new Boolean(false)]) {
    assert.throws(() => sysbridge.openMacUpdateDirectory(dir, flag), { message: FILESYSTEM });
  }
});

test('a handle of one kind is refused where another kind belongs', (t) => {
  const dir = scratchFor(t, { prefix: 'conventions-' });
  fs.chmodSync(dir, 0o755);
  const bundle = path.join(dir, 'Corvantis.app');
  fs.mkdirSync(bundle);
  const directory = sysbridge.openMacUpdateDirectory(dir, false);
  const lease = sysbridge.acquireMacUpdateLease(bundle, false);
  const lock = sysbridge.acquireLock(path.join(dir, 'owner.lock'));
  assert.ok(lease && lock);

  const LEASE = 'The macOS installation lease could not be acquired safely.';
  const families = [
    { message: FILESYSTEM, calls: [(h) => sysbridge.syncMacUpdateDirectory(h), (h) => sysbridge.closeMacUpdateDirectory(h)], own: directory },
    { message: LEASE, calls: [(h) => sysbridge.validateMacUpdateLease(h), (h) => sysbridge.releaseMacUpdateLease(h)], own: lease },
  ];
  for (const family of families) {
    for (const value of [directory, lease, lock, {}, []]) {
      if (value === family.own) continue;
      for (const call of family.calls) assert.throws(() => call(value), { message: family.message });
    }
  }
  assert.throws(() => sysbridge.releaseLock(lease), Error);
  assert.throws(() => sysbridge.releaseLock(directory), Error);
  sysbridge.releaseLock(lock);
  sysbridge.releaseMacUpdateLease(lease);
  sysbridge.closeMacUpdateDirectory(directory);
});
