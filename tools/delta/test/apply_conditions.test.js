'use strict';
// What apply demands besides a sound delta: its command line, an empty
// private staging directory, the authenticated delta file (before and
// after), and an installed bundle that is exactly the one the delta was
// made against, reached without following links.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const {
  APPLY_USAGE, CREATE_USAGE, APPLY_FAILED, scratch, writeTree, makeStaging, createDelta, applyArguments, apply,
  run, startApply, snapshot, toolEnvironment, noise, parseDelta, METHOD,
} = require('./fixtures.js');
const { buildApp } = require('../../../platform/security/fixtures/bundle-builder.js');

const APP = 'Corvantis.app';
const NOBODY = 65534;

const oldTree = {
  'Contents/Info.plist': '<plist>1</plist>\n',
  'Contents/MacOS/Corvantis': noise(150000, 'code'),
  'Contents/Resources/a.txt': 'alpha\n',
  'Contents/Resources/lproj/b.txt': 'beta\n',
};
const newTree = {
  ...oldTree,
  'Contents/MacOS/Corvantis': Buffer.concat([noise(150000, 'code'), noise(2000, 'tail')]),
};

function setUp(t) {
  const dir = scratch(t);
  const oldApp = writeTree(path.join(dir, 'old', APP), oldTree);
  const newApp = writeTree(path.join(dir, 'new', APP), newTree);
  const delta = createDelta(oldApp, newApp, path.join(dir, 'update.delta'));
  return { dir, oldApp, newApp, delta };
}

test('malformed command lines get the usage line', async (t) => {
  const digest = 'a'.repeat(64);
  const good = ['apply', '/installed.app', '/update.delta', '/staging', digest, '100'];
  const rows = [
    { name: 'no arguments', args: [] },
    { name: 'an unknown command', args: ['patch', ...good.slice(1)] },
    { name: 'four apply arguments', args: good.slice(0, 5) },
    { name: 'six apply arguments', args: [...good, 'extra'] },
    { name: 'relative installed bundle', args: ['apply', 'installed.app', ...good.slice(2)] },
    { name: 'relative delta', args: ['apply', good[1], 'update.delta', ...good.slice(3)] },
    { name: 'relative staging directory', args: [...good.slice(0, 3), 'staging', ...good.slice(4)] },
    { name: 'digest in capitals', args: [...good.slice(0, 4), 'A'.repeat(64), '100'] },
    { name: 'digest of 63 digits', args: [...good.slice(0, 4), 'a'.repeat(63), '100'] },
    { name: 'digest of 65 digits', args: [...good.slice(0, 4), 'a'.repeat(65), '100'] },
    { name: 'empty byte count', args: [...good.slice(0, 5), ''] },
    { name: 'signed byte count', args: [...good.slice(0, 5), '+100'] },
    { name: 'byte count of 17 digits', args: [...good.slice(0, 5), '00000000000000001'] },
  ];
  for (const row of rows) {
    await t.test(row.name, () => {
      const result = run(row.args);
      assert.equal(result.status, 1);
      assert.equal(result.stderr, APPLY_USAGE);
      assert.equal(result.stdout, '');
    });
  }
  await t.test('create with two arguments', () => {
    const result = run(['create', '/a.app', '/b.app']);
    assert.equal(result.status, 1);
    assert.equal(result.stderr, CREATE_USAGE);
  });
});

test('byte counts out of range and failed authentication exit 1 without a line', async (t) => {
  const { dir, oldApp, delta } = setUp(t);
  const args = applyArguments(oldApp, delta, '/unused');
  const rows = [
    { name: 'byte count 0', change: (a) => { a[5] = '0'; } },
    { name: 'byte count past 8 GiB', change: (a) => { a[5] = '8589934593'; } },
    { name: 'another digest', change: (a) => { a[4] = crypto.createHash('sha256').update('other').digest('hex'); } },
    { name: 'one byte more announced', change: (a) => { a[5] = String(Number(a[5]) + 1); } },
    { name: 'one byte fewer announced', change: (a) => { a[5] = String(Number(a[5]) - 1); } },
    { name: 'installed bundle missing', change: (a) => { a[1] = path.join(dir, 'missing.app'); } },
  ];
  for (const row of rows) {
    await t.test(row.name, (t) => {
      const staging = makeStaging(scratch(t));
      const changed = [...args];
      changed[3] = staging;
      row.change(changed);
      const result = run(changed);
      assert.equal(result.status, 1);
      assert.equal(result.stderr, '');
      assert.deepEqual(fs.readdirSync(staging), []);
    });
  }
  await t.test('8589934592 passes the range check', (t) => {
    const staging = makeStaging(scratch(t));
    const result = run([...args.slice(0, 3), staging, args[4], '8589934592']);
    // It fails later, at the size of the file, without a line.
    assert.equal(result.status, 1);
    assert.equal(result.stderr, '');
  });
});

// Each row spoils one condition of the delta file or the staging directory;
// the unspoiled set-up applies, so each failure is the row's doing.
const conditions = [
  { name: 'delta writable by its group', spoil: ({ delta }) => fs.chmodSync(delta, 0o620) },
  { name: 'delta writable by others', spoil: ({ delta }) => fs.chmodSync(delta, 0o602) },
  { name: 'delta with a second link', spoil: ({ delta, dir }) => fs.linkSync(delta, path.join(dir, 'second-link')) },
  { name: 'delta of another owner', spoil: ({ delta }) => fs.chownSync(delta, NOBODY, NOBODY) },
  { name: 'delta with an ACL entry', spoil: ({ delta }) => execFileSync('setfacl', ['-m', `u:${NOBODY}:r`, delta], { env: toolEnvironment() }) },
  { name: 'delta path is a link', spoil: ({ delta }) => { fs.renameSync(delta, `${delta}.real`); fs.symlinkSync(`${delta}.real`, delta); } },
  { name: 'staging directory open to its group', spoil: ({ staging }) => fs.chmodSync(staging, 0o750) },
  { name: 'staging directory of another owner', spoil: ({ staging }) => fs.chownSync(staging, NOBODY, NOBODY) },
  { name: 'staging directory with an ACL entry', spoil: ({ staging }) => execFileSync('setfacl', ['-m', `u:${NOBODY}:rx`, staging], { env: toolEnvironment() }) },
  { name: 'staging directory not empty', spoil: ({ staging }) => fs.writeFileSync(path.join(staging, '.hidden'), '') },
  { name: 'installed bundle path is a link', spoil: ({ oldApp }) => { fs.renameSync(oldApp, `${oldApp}.real`); fs.symlinkSync(`${oldApp}.real`, oldApp); } },
];

test('an unsafe delta file or staging directory is refused before anything is written', async (t) => {
  await t.test('the unspoiled set-up applies', (t) => {
    const { dir, oldApp, newApp, delta } = setUp(t);
    const result = apply(oldApp, delta, makeStaging(dir));
    assert.equal(result.status, 0);
    assert.deepEqual(snapshot(path.join(dir, 'staging', APP)), snapshot(newApp));
  });
  for (const condition of conditions) {
    await t.test(condition.name, (t) => {
      const setup = setUp(t);
      const staging = makeStaging(setup.dir);
      const args = applyArguments(setup.oldApp, setup.delta, staging);
      condition.spoil({ ...setup, staging });
      const result = run(args);
      assert.equal(result.status, 1);
      assert.equal(result.stderr, '');
      assert.equal(fs.readdirSync(staging).includes(APP), false);
    });
  }
});

// The installed bundle was changed after the delta was made: the host must
// learn that it has to fall back to the full archive.
const installedChanges = [
  { name: 'a patched file changed', change: (app) => fs.appendFileSync(path.join(app, 'Contents/MacOS/Corvantis'), 'x') },
  { name: 'a kept file changed', change: (app) => fs.writeFileSync(path.join(app, 'Contents/Resources/a.txt'), 'ALPHA\n') },
  { name: 'a kept file removed', change: (app) => fs.rmSync(path.join(app, 'Contents/Resources/a.txt')) },
  {
    name: 'a link where a kept file was, to the same bytes',
    change: (app) => {
      const file = path.join(app, 'Contents/Resources/a.txt');
      fs.renameSync(file, path.join(app, 'Contents/Resources/moved.txt'));
      fs.symlinkSync('moved.txt', file);
    },
  },
  {
    name: 'a link where a patched file was, to the same bytes',
    change: (app) => {
      const file = path.join(app, 'Contents/MacOS/Corvantis');
      fs.renameSync(file, path.join(app, 'Contents/Corvantis.moved'));
      fs.symlinkSync('../Corvantis.moved', file);
    },
  },
  {
    name: 'a link where a directory was, to the same tree',
    change: (app) => {
      const directory = path.join(app, 'Contents/Resources/lproj');
      fs.renameSync(directory, path.join(app, 'Contents/lproj.moved'));
      fs.symlinkSync('../lproj.moved', directory);
    },
  },
];

test('an installed bundle that is not the one the delta was made against fails the apply', async (t) => {
  for (const change of installedChanges) {
    await t.test(change.name, (t) => {
      const { dir, oldApp, delta } = setUp(t);
      change.change(oldApp);
      const before = snapshot(path.join(dir, 'old'));
      const result = apply(oldApp, delta, makeStaging(dir));
      assert.equal(result.status, 1);
      assert.equal(result.stderr, APPLY_FAILED);
      // Nothing of the installed bundle was touched.
      assert.deepEqual(snapshot(path.join(dir, 'old')), before);
    });
  }
});

// A signed executable takes the longest path: its installed copy is hashed
// beside the decoding and its page hashes are filled in afterwards. A
// changed installed copy is refused there too, also when the patch would
// still rebuild the new file byte for byte from it (the padding changed in
// the middle is such a byte).
const signedChanges = [
  { name: 'a byte appended', change: (file) => fs.appendFileSync(file, 'x') },
  {
    name: 'a byte changed in the middle',
    change: (file) => {
      const bytes = fs.readFileSync(file);
      bytes[bytes.length >> 1] ^= 0x40;
      fs.writeFileSync(file, bytes);
    },
  },
  { name: 'a page cut from the end', change: (file) => fs.truncateSync(file, fs.statSync(file).size - 4096) },
];

test('a changed installed executable with page hashes fails the apply', async (t) => {
  const dir = scratch(t);
  const v1 = buildApp(path.join(dir, 'v1'), { version: '1.0.0', executableData: 3 << 20 }).app;
  const v2 = buildApp(path.join(dir, 'v2'), { version: '1.1.0', executableData: (3 << 20) + 5000 }).app;
  const delta = createDelta(v1, v2, path.join(dir, 'update.delta'));
  const executable = parseDelta(fs.readFileSync(delta)).entries
    .find((e) => e.path === `${APP}/Contents/MacOS/Corvantis`);
  assert.ok(executable.hashRangeCount >= 1, 'the executable carries page-hash ranges');
  assert.ok([METHOD.prefix, METHOD.patch].includes(executable.method), 'the executable is made from its installed copy');

  await t.test('the unchanged installed bundle applies', () => {
    const staging = makeStaging(fs.mkdtempSync(path.join(dir, 'unchanged-')));
    const result = apply(v1, delta, staging);
    assert.equal(result.stderr, '');
    assert.equal(result.status, 0);
    assert.deepEqual(snapshot(path.join(staging, APP)), snapshot(v2));
  });
  for (const change of signedChanges) {
    await t.test(change.name, () => {
      const copy = path.join(fs.mkdtempSync(path.join(dir, 'changed-')), APP);
      fs.cpSync(v1, copy, { recursive: true, verbatimSymlinks: true });
      change.change(path.join(copy, 'Contents/MacOS/Corvantis'));
      const result = apply(copy, delta, makeStaging(path.dirname(copy)));
      assert.equal(result.stderr, APPLY_FAILED);
      assert.equal(result.status, 1);
    });
  }
});

// Spins until the condition holds; the program's progress is the event.
function until(condition, what) {
  const deadline = performance.now() + 60000;
  while (!condition()) {
    if (performance.now() > deadline) throw new Error(`timed out waiting for ${what}`);
  }
}

// Another process of the same user may still hold the downloaded delta.
// The program reads only the copy it authenticated, so the tree it writes
// is the authenticated one; the check afterwards still fails.
test('a delta changed while it is applied fails the second authentication', async (t) => {
  const dir = scratch(t);
  // A large kept file keeps the program busy long enough to be stopped
  // once the bundle root exists; its bytes do not matter.
  const big = { ...oldTree, 'Contents/Resources/big.bin': Buffer.alloc(96 << 20, 'kept') };
  const oldApp = writeTree(path.join(dir, 'old', APP), big);
  const newApp = writeTree(path.join(dir, 'new', APP), { ...big, 'Contents/Resources/a.txt': 'changed\n' });
  const delta = createDelta(oldApp, newApp, path.join(dir, 'update.delta'));
  const staging = makeStaging(dir);
  const { child, done } = startApply(oldApp, delta, staging);
  until(() => fs.existsSync(path.join(staging, APP)) || child.exitCode !== null, 'the bundle root');
  child.kill('SIGSTOP');
  const stopped = child.exitCode === null;
  // Garbage of the same size in place of the delta's bytes.
  fs.writeFileSync(delta, noise(fs.statSync(delta).size, 'garbage'));
  child.kill('SIGCONT');
  const result = await done;
  if (!stopped) {
    t.skip('the program finished before it could be stopped');
    return;
  }
  assert.equal(result.status, 1);
  assert.equal(result.stderr, '');
  assert.deepEqual(snapshot(path.join(staging, APP)), snapshot(newApp));
});
