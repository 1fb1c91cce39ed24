'use strict';
// create and apply together: the installed bundle plus the delta gives the
// new bundle byte for byte, with its modes and links, and a signed bundle
// rebuilt that way still passes the signature check.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { sysbridgePath } = require('../../../scripts/lib/native.js');
const { buildApp } = require('../../../platform/security/fixtures/bundle-builder.js');
const {
  CREATE_FAILED, scratch, writeTree, makeStaging, run, create, createDelta, apply, snapshot, parseDelta, METHOD, noise,
} = require('./fixtures.js');

const sysbridge = require(sysbridgePath);
const REQUIREMENT = 'identifier "com.corvantis.desktop"';

test('a signed v1 plus the delta is v2 byte for byte, and v2 verifies', async (t) => {
  const dir = scratch(t);
  fs.mkdirSync(path.join(dir, 'v1'));
  fs.mkdirSync(path.join(dir, 'v2'));
  const v1 = buildApp(path.join(dir, 'v1'), { version: '1.0.0', executableData: 300000 }).app;
  const v2 = buildApp(path.join(dir, 'v2'), {
    version: '1.1.0',
    executableData: 310000,
    resources: {
      'Resources/app.txt': 'Corvantis resources, second edition\n',
      'Resources/en.lproj/Localizable.strings': '"hello" = "Hello";\n',
      'Resources/data/model.json': '{"model":"larger"}\n',
      'Resources/fr.lproj/Localizable.strings': '"hello" = "Bonjour";\n',
    },
    symlinks: { 'Resources/current.txt': 'data/model.json' },
  }).app;
  const delta = createDelta(v1, v2, path.join(dir, 'update.delta'));
  const staging = makeStaging(dir);

  const result = apply(v1, delta, staging);
  assert.equal(result.stderr, '');
  assert.equal(result.status, 0);
  assert.deepEqual(fs.readdirSync(staging), ['Corvantis.app']);
  const rebuilt = path.join(staging, 'Corvantis.app');
  assert.deepEqual(snapshot(rebuilt), snapshot(v2));
  await sysbridge.verifyMacBundle(rebuilt, REQUIREMENT, '1.1.0', 'arm64');
  await sysbridge.verifyMacBundle(rebuilt, REQUIREMENT, '1.1.0', 'x86_64');

  // The executable's code signature was carried without its page hashes,
  // and the payloads together are far smaller than the files they make.
  const parsed = parseDelta(fs.readFileSync(delta));
  const executable = parsed.entries.find((e) => e.path === 'Corvantis.app/Contents/MacOS/Corvantis');
  assert.ok(executable.hashRangeCount >= 2, 'one hash range per signed slice');
  const payload = parsed.entries.reduce((sum, e) => sum + e.payload.length, 0);
  assert.ok(payload < fs.statSync(path.join(v2, 'Contents/MacOS/Corvantis')).size / 10, `payload ${payload}`);
});

const APP = 'Corvantis.app';
const base = {
  'Contents/Info.plist': '<plist>1</plist>\n',
  'Contents/MacOS/Corvantis': noise(200000, 'executable'),
  'Contents/Resources/a.txt': 'alpha\n',
  'Contents/Resources/gone/b.txt': 'beta\n',
  'Contents/Resources/link': { link: 'a.txt' },
  'Contents/Resources/empty': '',
};

// Each row: what the new bundle is, and which methods its files must take.
const changes = [
  { name: 'nothing changed', next: base, methods: { 'Contents/MacOS/Corvantis': METHOD.keep } },
  {
    name: 'files removed, added, emptied, and a link retargeted',
    next: {
      ...Object.fromEntries(Object.entries(base).filter(([k]) => !k.includes('gone'))),
      'Contents/Resources/link': { link: 'new/c.txt' },
      'Contents/Resources/new/c.txt': 'gamma\n',
      'Contents/Resources/a.txt': '',
      'Contents/Resources/empty': 'no longer empty\n',
    },
    methods: { 'Contents/Resources/new/c.txt': METHOD.compressed },
  },
  {
    name: 'a large file edited in a few places',
    next: { ...base, 'Contents/MacOS/Corvantis': Buffer.concat([Buffer.from('prefix'), base['Contents/MacOS/Corvantis'], Buffer.from('suffix')]) },
    methods: { 'Contents/MacOS/Corvantis': METHOD.prefix },
  },
  {
    name: 'modes changed, a directory where a file was and a file where a directory was',
    next: {
      ...Object.fromEntries(Object.entries(base).filter(([k]) => !k.includes('gone') && !k.endsWith('a.txt'))),
      'Contents/Resources/a.txt/inner.txt': 'now a directory\n',
      'Contents/Resources/gone': 'now a file\n',
      'Contents/Info.plist': { data: '<plist>1</plist>\n', mode: 0o600 },
      'Contents/Resources/x': { dir: true, mode: 0o700 },
    },
    methods: { 'Contents/Info.plist': METHOD.keep },
  },
];

test('changes of every kind round-trip', async (t) => {
  for (const change of changes) {
    await t.test(change.name, (t) => {
      const dir = scratch(t);
      const v1 = writeTree(path.join(dir, 'v1', APP), base);
      const v2 = writeTree(path.join(dir, 'v2', APP), change.next);
      const delta = createDelta(v1, v2, path.join(dir, 'delta'));
      const result = apply(v1, delta, makeStaging(dir));
      assert.equal(result.stderr, '');
      assert.equal(result.status, 0);
      assert.deepEqual(snapshot(path.join(dir, 'staging', APP)), snapshot(v2));
      const parsed = parseDelta(fs.readFileSync(delta));
      for (const [relative, method] of Object.entries(change.methods)) {
        assert.equal(parsed.entries.find((e) => e.path === `${APP}/${relative}`).method, method, relative);
      }
    });
  }
});

test('create prints what it kept, patched and added', (t) => {
  const dir = scratch(t);
  const v1 = writeTree(path.join(dir, 'v1', APP), base);
  const v2 = writeTree(path.join(dir, 'v2', APP), {
    ...base,
    'Contents/MacOS/Corvantis': Buffer.concat([Buffer.from('prefix'), base['Contents/MacOS/Corvantis']]),
    'Contents/Resources/a.txt': 'alpha, edited\n',
    'Contents/new.txt': 'new\n',
  });
  const result = create(v1, v2, path.join(dir, 'delta'));
  assert.equal(result.status, 0);
  // Small edited files cost less compressed alone than as a patch.
  assert.match(result.stdout, /^entries: 3 kept, 1 patched, 1 replaced, 1 added, 6 directories and links\n/);
});

// What the patcher would refuse is never written: create names the file
// and the rule it broke, then prints its fixed line.
const refusals = [
  { name: 'a set-user-ID program', tree: { 'Contents/MacOS/Corvantis': { data: 'x', mode: 0o4755 } }, says: 'Contents/MacOS/Corvantis: set-user-ID, set-group-ID or sticky' },
  { name: 'a sticky directory', tree: { 'Contents/Shared': { dir: true, mode: 0o1755 } }, says: 'Contents/Shared: set-user-ID, set-group-ID or sticky' },
  { name: 'a group-writable file', tree: { 'Contents/Resources/a.txt': { data: 'x', mode: 0o664 } }, says: 'Contents/Resources/a.txt: group-writable' },
  { name: 'an other-writable file', tree: { 'Contents/Resources/a.txt': { data: 'x', mode: 0o646 } }, says: 'Contents/Resources/a.txt: writable by others' },
  { name: 'a directory its owner cannot enter', tree: { 'Contents/Locked': { dir: true, mode: 0o600 } }, says: 'Contents/Locked: a directory its owner cannot read, write and enter' },
  { name: 'a link out of its directory', tree: { 'Contents/Resources/up': { link: '../Info.plist' } }, says: 'Contents/Resources/up: a link that does not descend from its own directory' },
  { name: 'an absolute link', tree: { 'Contents/Resources/abs': { link: '/etc/passwd' } }, says: 'Contents/Resources/abs: a link that does not descend from its own directory' },
  { name: 'a dangling link', tree: { 'Contents/Resources/dangling': { link: 'missing.txt' } }, says: 'Contents/Resources/dangling: a link that does not end at something inside the bundle' },
  { name: 'a link to itself', tree: { 'Contents/Resources/loop': { link: 'loop' } }, says: 'Contents/Resources/loop: a link that does not end at something inside the bundle' },
  { name: 'a name with a colon', tree: { 'Contents/Resources/a:b': 'x' }, says: /^Contents\/Resources\/a:b: name with an empty/ },
  {
    name: 'a directory 65 levels down',
    tree: { [`Contents${'/d'.repeat(64)}`]: { dir: true } },
    says: `Contents${'/d'.repeat(64)}: deeper than the tree walkers reach (64 directories below the bundle)`,
  },
];

// stderr as create writes it on a refusal: the reason line, then the fixed
// line.
function assertRefused(result, says) {
  assert.equal(result.status, 1);
  assert.ok(result.stderr.endsWith(CREATE_FAILED), result.stderr);
  const reason = result.stderr.slice(0, -CREATE_FAILED.length).replace(/\n$/, '');
  if (says instanceof RegExp) assert.match(reason, says);
  else assert.equal(reason, says);
}

test('create refuses a new bundle that breaks a bundle rule, naming the file and the rule', async (t) => {
  for (const refusal of refusals) {
    await t.test(refusal.name, (t) => {
      const dir = scratch(t);
      const v1 = writeTree(path.join(dir, 'v1', APP), base);
      const v2 = writeTree(path.join(dir, 'v2', APP), { ...base, ...refusal.tree });
      const result = create(v1, v2, path.join(dir, 'delta'));
      assertRefused(result, refusal.says);
      assert.equal(fs.existsSync(path.join(dir, 'delta')), false);
    });
  }
  await t.test('a FIFO', (t) => {
    const dir = scratch(t);
    const v1 = writeTree(path.join(dir, 'v1', APP), base);
    const v2 = writeTree(path.join(dir, 'v2', APP), base);
    require('node:child_process').execFileSync('mkfifo', [path.join(v2, 'Contents/pipe')]);
    const result = create(v1, v2, path.join(dir, 'delta'));
    assertRefused(result, 'Contents/pipe: neither a directory, a regular file nor a symbolic link');
  });
});

// What the operator names on the command line: both bundles, and an output
// that create must not write over.
test('create takes bundles and writes over nothing', async (t) => {
  const notBundle = 'not a bundle directory (a directory named *.app holding Contents)';
  const rows = [
    { name: 'the folders above the bundles', args: (v1, v2, out) => [path.dirname(v1), path.dirname(v2), out], says: (v1) => `${path.dirname(v1)}: ${notBundle}` },
    { name: 'an old bundle that does not exist', args: (v1, v2, out) => [`${v1}.missing.app`, v2, out], says: (v1) => `${v1}.missing.app: ${notBundle}` },
    { name: 'a new bundle without Contents', args: (v1, v2, out) => [v1, path.join(v2, 'Contents', 'Resources'), out], says: (v1, v2) => `${path.join(v2, 'Contents', 'Resources')}: ${notBundle}` },
    { name: 'a link to the new bundle', args: (v1, v2, out) => [v1, `${v2}.link.app`, out], link: true, says: (v1, v2) => `${v2}.link.app: ${notBundle}` },
    { name: 'an output that exists', args: (v1, v2, out) => [v1, v2, out], existing: true, says: (v1, v2, out) => `${out}: exists already or cannot be created (create writes over nothing)` },
  ];
  for (const row of rows) {
    await t.test(row.name, (t) => {
      const dir = scratch(t);
      const v1 = writeTree(path.join(dir, 'v1', APP), base);
      const v2 = writeTree(path.join(dir, 'v2', APP), { ...base, 'Contents/new.txt': 'new\n' });
      const out = path.join(dir, 'update.delta');
      if (row.link) fs.symlinkSync(v2, `${v2}.link.app`);
      if (row.existing) fs.writeFileSync(out, 'an earlier delta');
      const result = run(['create', ...row.args(v1, v2, out)]);
      assertRefused(result, row.says(v1, v2, out));
      if (row.existing) assert.equal(fs.readFileSync(out, 'utf8'), 'an earlier delta');
      else assert.equal(fs.existsSync(out), false);
    });
  }
});

test('--help answers on standard output for the program and each command', async (t) => {
  for (const args of [['--help'], ['-h'], ['create', '--help'], ['apply', '--help']]) {
    await t.test(args.join(' '), () => {
      const result = run(args);
      assert.equal(result.status, 0);
      assert.equal(result.stderr, '');
      assert.match(result.stdout, /^Usage: corvantis-delta create \[--memory BYTES\] OLD\.app NEW\.app OUT\n {7}corvantis-delta apply INSTALLED\.app DELTA STAGING SHA256 BYTES\n/);
    });
  }
});

test('create --memory bounds what is encoded at once and makes the same delta', async (t) => {
  const dir = scratch(t);
  const v1 = writeTree(path.join(dir, 'v1', APP), base);
  const v2 = writeTree(path.join(dir, 'v2', APP), {
    ...base, 'Contents/MacOS/Corvantis': Buffer.concat([Buffer.from('prefix'), base['Contents/MacOS/Corvantis']]),
  });
  const plain = createDelta(v1, v2, path.join(dir, 'plain.delta'));
  // Less than the file's count (fourteen bytes a byte), so it is encoded
  // alone, but room for its index and streams (eleven), so it is diffed
  // whole all the same.
  const bounded = run(['create', '--memory', '2500K', v1, v2, path.join(dir, 'bounded.delta')]);
  assert.equal(bounded.status, 0, bounded.stderr);
  assert.deepEqual(fs.readFileSync(path.join(dir, 'bounded.delta')), fs.readFileSync(plain));
  for (const value of ['0', '1023K', '4X', '', '-1G']) {
    await t.test(`--memory ${JSON.stringify(value)} is refused`, () => {
      const result = run(['create', '--memory', value, v1, v2, path.join(dir, 'refused.delta')]);
      assert.equal(result.status, 1);
      assert.match(result.stderr, /--memory takes a byte count/);
      assert.equal(fs.existsSync(path.join(dir, 'refused.delta')), false);
    });
  }
});

test('a file whose index exceeds --memory is diffed in windows and applies byte for byte', (t) => {
  const dir = scratch(t);
  const old = noise(4 << 20, 'large old');
  const edited = Buffer.from(old);
  for (let at = 4096; at < edited.length; at += 1 << 20) edited.writeUInt32LE(0xfeedface, at);
  const next = Buffer.concat([edited.subarray(0, 2 << 20), noise(4096, 'inserted'), edited.subarray(2 << 20)]);
  const v1 = writeTree(path.join(dir, 'v1', APP), { ...base, 'Contents/Resources/large.bin': old });
  const v2 = writeTree(path.join(dir, 'v2', APP), { ...base, 'Contents/Resources/large.bin': next });
  const delta = path.join(dir, 'windowed.delta');
  const created = run(['create', '--memory', '1M', v1, v2, delta]);
  assert.equal(created.status, 0, created.stderr);

  const large = parseDelta(fs.readFileSync(delta)).entries.find((e) => e.path === `${APP}/Contents/Resources/large.bin`);
  assert.equal(large.method, METHOD.patch);
  assert.ok(large.payload.length < 64 << 10, `payload ${large.payload.length}`);
  const staging = makeStaging(dir);
  const applied = apply(v1, delta, staging);
  assert.equal(applied.status, 0, applied.stderr);
  assert.deepEqual(snapshot(path.join(staging, APP)), snapshot(v2));
});
