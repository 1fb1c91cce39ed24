'use strict';
// Exchange and publication: both names end up where the caller asked, and
// a call with identities that are swapped, stale, of other directories or
// of another device changes nothing. Calls whose standard error matters run
// in a child, where the one line of a refused swap can be read.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { sysbridgePath } = require('../../../scripts/lib/native.js');
const { NOBODY, runAsUser } = require('../../../scripts/lib/other-user.js');
const {
  sysbridge: s, FAILURE, fails, inScratch, privateDirectory, buildTree, snapshot, exists, mountTmpfs,
} = require('./update_helpers.js');

// The child opens the named handles itself, makes one call in which
// { handle: name } stands for a handle, and prints the outcome.
function childSource(scenario, addon) {
  return `
const s = require(${addon});
const scenario = ${JSON.stringify(scenario)};
const handles = {};
for (const [name, [where, isPrivate]] of Object.entries(scenario.handles)) {
  handles[name] = s.openMacUpdateDirectory(where, isPrivate);
}
const args = scenario.args.map((a) => (a && typeof a === 'object' && a.handle) ? handles[a.handle] : a);
let outcome;
try { outcome = { result: s[scenario.call](...args) === undefined ? 'undefined' : 'other' }; }
catch (error) { outcome = { message: error.message }; }
console.log(JSON.stringify(outcome));
`;
}

// The identity text of a directory that the test process may not open as
// a handle (one of another owner).
function identityOf(where) {
  const status = fs.lstatSync(where, { bigint: true });
  return `${BigInt.asUintN(32, status.dev)}:${status.ino}`;
}

function lastLine(stdout) {
  const lines = stdout.trim().split('\n');
  return JSON.parse(lines[lines.length - 1]);
}

function inChild(scenario) {
  const result = spawnSync(process.execPath, ['-e', childSource(scenario, JSON.stringify(sysbridgePath))], { encoding: 'utf8' });
  assert.equal(result.status, 0, result.stderr);
  return { ...lastLine(result.stdout), stderr: result.stderr };
}

function inChildAsNobody(scenario) {
  const result = runAsUser(childSource(scenario, "require('node:path').join(nativeDir, 'sysbridge.node')"));
  assert.equal(result.status, 0, result.stderr);
  return { ...result.value, stderr: result.stderr };
}

// An installed place and a staging place, each with a bundle of its own.
function installation(dir) {
  const applications = path.join(dir, 'Applications');
  fs.mkdirSync(applications, { mode: 0o755 });
  fs.chmodSync(applications, 0o755);
  buildTree(path.join(applications, 'Corvantis.app'), { version: '1' });
  const staging = path.join(dir, 'staging');
  fs.mkdirSync(staging, { mode: 0o700 });
  buildTree(path.join(staging, 'Corvantis.app'), { version: '2' });
  const installed = s.openMacUpdateDirectory(applications, false);
  const staged = s.openMacUpdateDirectory(staging, true);
  return {
    applications, staging, installed, staged,
    installedId: s.inspectMacUpdateDirectory(installed, 'Corvantis.app'),
    stagedId: s.inspectMacUpdateDirectory(staged, 'Corvantis.app'),
  };
}

test('an exchange swaps the two names and flushes both directories', inScratch((dir) => {
  const place = installation(dir);
  const bundleHandle = s.openMacUpdateDirectory(path.join(place.staging, 'Corvantis.app'), true);
  assert.equal(s.exchangeMacUpdateDirectories(place.installed, 'Corvantis.app', place.installedId,
    place.staged, 'Corvantis.app', place.stagedId), undefined);
  assert.equal(s.inspectMacUpdateDirectory(place.installed, 'Corvantis.app'), place.stagedId);
  assert.equal(s.inspectMacUpdateDirectory(place.staged, 'Corvantis.app'), place.installedId);
  assert.equal(fs.readFileSync(path.join(place.applications, 'Corvantis.app', 'version'), 'utf8'), '2');
  assert.equal(fs.readFileSync(path.join(place.staging, 'Corvantis.app', 'version'), 'utf8'), '1');
  // A handle on a moved directory itself no longer passes; the containers' do.
  fails(() => s.syncMacUpdateDirectory(bundleHandle), 'a handle on the moved bundle');
  s.syncMacUpdateDirectory(place.installed);
  s.syncMacUpdateDirectory(place.staged);

  // The old identities now describe the other names; swapping back with
  // the new ones restores the original state.
  fails(() => s.exchangeMacUpdateDirectories(place.installed, 'Corvantis.app', place.installedId,
    place.staged, 'Corvantis.app', place.stagedId), 'the same call again');
  s.exchangeMacUpdateDirectories(place.installed, 'Corvantis.app', place.stagedId,
    place.staged, 'Corvantis.app', place.installedId);
  assert.equal(s.inspectMacUpdateDirectory(place.installed, 'Corvantis.app'), place.installedId);
}));

test('one private handle given twice swaps two entries of its directory', inScratch((dir) => {
  const handle = privateDirectory(path.join(dir, 'staging'));
  buildTree(path.join(dir, 'staging', 'a'), { which: 'a' });
  buildTree(path.join(dir, 'staging', 'b'), { which: 'b' });
  const a = s.inspectMacUpdateDirectory(handle, 'a');
  const b = s.inspectMacUpdateDirectory(handle, 'b');
  fails(() => s.exchangeMacUpdateDirectories(handle, 'a', a, handle, 'a', a), 'the same leaf twice');
  s.exchangeMacUpdateDirectories(handle, 'a', a, handle, 'b', b);
  assert.equal(s.inspectMacUpdateDirectory(handle, 'a'), b);
  assert.equal(fs.readFileSync(path.join(dir, 'staging', 'a', 'which'), 'utf8'), 'b');
}));

// Refused exchanges: each changes nothing and, since no rename was tried,
// writes nothing to standard error.
test('an exchange refused before renaming changes nothing and reports nothing', inScratch((dir, t) => {
  const place = installation(dir);
  fs.renameSync(path.join(place.staging, 'Corvantis.app'), path.join(place.staging, 'previous.app'));
  buildTree(path.join(place.staging, 'Corvantis.app'), { version: 'new' });
  const staleId = place.stagedId;
  const currentId = s.inspectMacUpdateDirectory(place.staged, 'Corvantis.app');
  fs.symlinkSync(path.join(place.staging, 'Corvantis.app'), path.join(place.staging, 'link.app'));
  fs.writeFileSync(path.join(place.staging, 'file.app'), 'x', { mode: 0o600 });
  const unmount = mountTmpfs(path.join(dir, 'other-device'), '4m');
  if (unmount) buildTree(path.join(dir, 'other-device', 'Corvantis.app'), { version: 'elsewhere' });
  const otherId = unmount ? s.inspectMacUpdateDirectory(s.openMacUpdateDirectory(path.join(dir, 'other-device'), true),
    'Corvantis.app') : null;

  const A = place.applications;
  const S = place.staging;
  const handles = { installed: [A, false], staged: [S, true], stagedPlain: [S, false], other: [path.join(dir, 'other-device'), false] };
  const I = { handle: 'installed' };
  const P = { handle: 'staged' };
  const cases = [
    ['an identity of another directory', [I, 'Corvantis.app', place.installedId, P, 'Corvantis.app', place.installedId]],
    ['the identities in each other\'s places', [I, 'Corvantis.app', currentId, P, 'Corvantis.app', place.installedId]],
    ['a stale identity of a replaced directory', [I, 'Corvantis.app', place.installedId, P, 'Corvantis.app', staleId]],
    ['a link to the staged directory', [I, 'Corvantis.app', place.installedId, P, 'link.app', currentId]],
    ['a regular file', [I, 'Corvantis.app', place.installedId, P, 'file.app', currentId]],
    ['an absent entry', [I, 'Corvantis.app', place.installedId, P, 'absent.app', currentId]],
    ['a plain second handle', [I, 'Corvantis.app', place.installedId, { handle: 'stagedPlain' }, 'Corvantis.app', currentId]],
    ['an identity with a leading zero', [I, 'Corvantis.app', `0${place.installedId}`, P, 'Corvantis.app', currentId]],
  ];
  if (unmount) {
    cases.push(['entries on two devices', [{ handle: 'other' }, 'Corvantis.app', otherId, P, 'Corvantis.app', currentId]]);
  } else {
    t.diagnostic('tmpfs could not be mounted here: the two-device exchange is not exercised');
  }
  const before = [snapshot(A), snapshot(S)];
  try {
    for (const [label, args] of cases) {
      const outcome = inChild({ handles, call: 'exchangeMacUpdateDirectories', args });
      assert.equal(outcome.message, FAILURE, label);
      assert.equal(outcome.stderr, '', `nothing on standard error: ${label}`);
      assert.deepEqual([snapshot(A), snapshot(S)], before, `nothing moved: ${label}`);
    }
  } finally {
    if (unmount) unmount();
  }
}));

test('a swap that the file system refuses writes one line to standard error', inScratch((dir) => {
  // Another user's process may read the root-owned installed directory but
  // not write to it, so the rename itself fails with EACCES.
  fs.chmodSync(dir, 0o755);
  const place = installation(dir);
  const staging = path.join(dir, 'nobody-staging');
  buildTree(staging, { 'Corvantis.app': { version: '2' } });
  fs.chownSync(staging, NOBODY, NOBODY);
  fs.chownSync(path.join(staging, 'Corvantis.app'), NOBODY, NOBODY);
  const stagedId = identityOf(path.join(staging, 'Corvantis.app'));
  const before = [snapshot(place.applications), snapshot(staging)];
  const denied = inChildAsNobody({
    handles: { installed: [place.applications, false], staged: [staging, true] },
    call: 'exchangeMacUpdateDirectories',
    args: [{ handle: 'installed' }, 'Corvantis.app', place.installedId, { handle: 'staged' }, 'Corvantis.app', stagedId],
  });
  assert.equal(denied.message, FAILURE);
  assert.equal(denied.stderr, 'macOS application replacement failed: Permission denied (13).\n');
  assert.deepEqual([snapshot(place.applications), snapshot(staging)], before);

  // A directory cannot be swapped with its own parent: EINVAL, even for root.
  buildTree(path.join(place.staging, 'outer'), { inner: {} });
  const outer = path.join(place.staging, 'outer');
  const outerId = s.inspectMacUpdateDirectory(place.staged, 'outer');
  const innerId = s.inspectMacUpdateDirectory(s.openMacUpdateDirectory(outer, true), 'inner');
  const loop = inChild({
    handles: { outer: [outer, false], staged: [place.staging, true] },
    call: 'exchangeMacUpdateDirectories',
    args: [{ handle: 'outer' }, 'inner', innerId, { handle: 'staged' }, 'outer', outerId],
  });
  assert.equal(loop.message, FAILURE);
  assert.equal(loop.stderr, 'macOS application replacement failed: Invalid argument (22).\n');
  assert.equal(s.inspectMacUpdateDirectory(place.staged, 'outer'), outerId);
}));

test('publication moves the staged directory to a free name only', inScratch((dir) => {
  const place = installation(dir);
  fs.mkdirSync(path.join(place.applications, 'taken-dir'));
  fs.writeFileSync(path.join(place.applications, 'taken-file'), 'x');
  fs.symlinkSync(path.join(dir, 'absent'), path.join(place.applications, 'taken-dangling-link'));
  fs.symlinkSync(place.staging, path.join(place.applications, 'taken-link'));
  const before = [snapshot(place.applications), snapshot(place.staging)];
  for (const name of ['taken-dir', 'taken-file', 'taken-dangling-link', 'taken-link', 'Corvantis.app']) {
    fails(() => s.publishMacUpdateDirectory(place.installed, name, place.staged, 'Corvantis.app', place.stagedId), name);
  }
  assert.deepEqual([snapshot(place.applications), snapshot(place.staging)], before, 'nothing moved');

  assert.equal(s.publishMacUpdateDirectory(place.installed, 'Corvantis 2.app', place.staged, 'Corvantis.app',
    place.stagedId), undefined);
  assert.equal(s.inspectMacUpdateDirectory(place.installed, 'Corvantis 2.app'), place.stagedId);
  assert.equal(s.inspectMacUpdateDirectory(place.staged, 'Corvantis.app'), null);
  assert.equal(fs.readFileSync(path.join(place.applications, 'Corvantis 2.app', 'version'), 'utf8'), '2');
}));

test('publication refuses other sources, identities, handles and devices', inScratch((dir, t) => {
  const place = installation(dir);
  buildTree(path.join(place.staging, 'foreign.app'), { version: 'x' });
  fs.chownSync(path.join(place.staging, 'foreign.app'), NOBODY, NOBODY);
  const foreignId = s.inspectMacUpdateDirectory(place.staged, 'foreign.app');
  fs.renameSync(path.join(place.staging, 'Corvantis.app'), path.join(place.staging, 'previous.app'));
  buildTree(path.join(place.staging, 'Corvantis.app'), { version: '3' });
  const currentId = s.inspectMacUpdateDirectory(place.staged, 'Corvantis.app');
  fs.symlinkSync(path.join(place.staging, 'Corvantis.app'), path.join(place.staging, 'link.app'));
  fs.chmodSync(place.staging, 0o750);
  const stagedPlain = s.openMacUpdateDirectory(place.staging, false);
  fs.chmodSync(place.staging, 0o700);
  const unmount = mountTmpfs(path.join(dir, 'other-device'), '4m');
  try {
    const cases = [
      ['a source owned by another user', place.installed, place.staged, 'foreign.app', foreignId],
      ['a stale identity', place.installed, place.staged, 'Corvantis.app', place.stagedId],
      ['the identity of another directory', place.installed, place.staged, 'Corvantis.app', place.installedId],
      ['a link to the source', place.installed, place.staged, 'link.app', currentId],
      ['a plain source handle', place.installed, stagedPlain, 'Corvantis.app', currentId],
      ['both handles on one directory', place.staged, place.staged, 'Corvantis.app', currentId],
    ];
    if (unmount) {
      cases.push(['a destination on another device', s.openMacUpdateDirectory(path.join(dir, 'other-device'), false),
        place.staged, 'Corvantis.app', currentId]);
    } else {
      t.diagnostic('tmpfs could not be mounted here: publication to another device is not exercised');
    }
    const before = [snapshot(place.applications), snapshot(place.staging)];
    for (const [label, destination, source, name, identity] of cases) {
      fails(() => s.publishMacUpdateDirectory(destination, 'Published.app', source, name, identity), label);
      assert.deepEqual([snapshot(place.applications), snapshot(place.staging)], before, `nothing moved: ${label}`);
    }
    if (unmount) assert.deepEqual(fs.readdirSync(path.join(dir, 'other-device')), []);
  } finally {
    if (unmount) unmount();
  }
  // A refused publication writes nothing to standard error.
  const quiet = inChild({
    handles: { installed: [place.applications, false], staged: [place.staging, true] },
    call: 'publishMacUpdateDirectory',
    args: [{ handle: 'installed' }, 'Corvantis.app', { handle: 'staged' }, 'Corvantis.app', currentId],
  });
  assert.equal(quiet.message, FAILURE);
  assert.equal(quiet.stderr, '');
  assert.equal(exists(path.join(place.staging, 'Corvantis.app')), true);
}));

test('another user cannot publish a directory it does not own', inScratch((dir) => {
  fs.chmodSync(dir, 0o755);
  const destination = path.join(dir, 'destination');
  const staging = path.join(dir, 'staging');
  fs.mkdirSync(destination, { mode: 0o755 });
  buildTree(staging, { 'root-owned.app': { version: '1' }, 'own.app': { version: '2' } });
  for (const where of [destination, staging, path.join(staging, 'own.app')]) fs.chownSync(where, NOBODY, NOBODY);
  const rootOwned = identityOf(path.join(staging, 'root-owned.app'));
  const own = identityOf(path.join(staging, 'own.app'));
  const handles = { destination: [destination, false], staging: [staging, true] };
  const refused = inChildAsNobody({
    handles, call: 'publishMacUpdateDirectory',
    args: [{ handle: 'destination' }, 'Published.app', { handle: 'staging' }, 'root-owned.app', rootOwned],
  });
  assert.equal(refused.message, FAILURE);
  assert.equal(exists(path.join(staging, 'root-owned.app')), true);
  const published = inChildAsNobody({
    handles, call: 'publishMacUpdateDirectory',
    args: [{ handle: 'destination' }, 'Published.app', { handle: 'staging' }, 'own.app', own],
  });
  assert.equal(published.result, 'undefined', published.message);
  assert.equal(identityOf(path.join(destination, 'Published.app')), own);
  assert.equal(exists(path.join(staging, 'own.app')), false);
}));

test('malformed names, identities and handles are refused before anything moves', inScratch((dir) => {
  const place = installation(dir);
  const { installed: I, staged: P, installedId, stagedId } = place;
  const long = 'a'.repeat(256);
  const exchanges = [
    ['first leaf ".."', [I, '..', installedId, P, 'Corvantis.app', stagedId]],
    ['second leaf with a slash', [I, 'Corvantis.app', installedId, P, 'x/Corvantis.app', stagedId]],
    ['second leaf with a colon', [I, 'Corvantis.app', installedId, P, 'Corvantis:app', stagedId]],
    ['a leaf of 256 bytes', [I, long, installedId, P, 'Corvantis.app', stagedId]],
    ['an empty identity', [I, 'Corvantis.app', '', P, 'Corvantis.app', stagedId]],
    ['an identity of 64 bytes', [I, 'Corvantis.app', installedId, P, 'Corvantis.app', stagedId.padStart(64, '0')]],
    ['an identity with NUL', [I, 'Corvantis.app', `${installedId}\0`, P, 'Corvantis.app', stagedId]],
    ['a number as identity', [I, 'Corvantis.app', 1, P, 'Corvantis.app', stagedId]],
    ['a plain object as handle', [{}, 'Corvantis.app', installedId, P, 'Corvantis.app', stagedId]],
    ['a path as handle', [I, 'Corvantis.app', installedId, place.staging, 'Corvantis.app', stagedId]],
  ];
  const publications = [
    ['destination leaf "."', [I, '.', P, 'Corvantis.app', stagedId]],
    ['destination leaf with a backslash', [I, 'New\\.app', P, 'Corvantis.app', stagedId]],
    ['source leaf ".."', [I, 'New.app', P, '..', stagedId]],
    ['an empty identity', [I, 'New.app', P, 'Corvantis.app', '']],
    ['a plain object as destination', [{}, 'New.app', P, 'Corvantis.app', stagedId]],
  ];
  const before = [snapshot(place.applications), snapshot(place.staging)];
  for (const [label, args] of exchanges) fails(() => s.exchangeMacUpdateDirectories(...args), `exchange: ${label}`);
  for (const [label, args] of publications) fails(() => s.publishMacUpdateDirectory(...args), `publication: ${label}`);
  assert.deepEqual([snapshot(place.applications), snapshot(place.staging)], before);

  // Closed handles are refused too.
  s.closeMacUpdateDirectory(I);
  fails(() => s.exchangeMacUpdateDirectories(I, 'Corvantis.app', installedId, P, 'Corvantis.app', stagedId), 'closed');
  fails(() => s.publishMacUpdateDirectory(I, 'New.app', P, 'Corvantis.app', stagedId), 'closed destination');
  assert.deepEqual([snapshot(place.applications), snapshot(place.staging)], before);
}));
