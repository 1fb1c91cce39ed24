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
  CREATE_FAILED, scratch, writeTree, makeStaging, create, createDelta, apply, snapshot, parseDelta, METHOD, noise,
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

// What the patcher would refuse is never written.
const refusals = [
  { name: 'a set-user-ID program', tree: { 'Contents/MacOS/Corvantis': { data: 'x', mode: 0o4755 } } },
  { name: 'a sticky directory', tree: { 'Contents/Shared': { dir: true, mode: 0o1755 } } },
  { name: 'a group-writable file', tree: { 'Contents/Resources/a.txt': { data: 'x', mode: 0o664 } } },
  { name: 'a directory its owner cannot enter', tree: { 'Contents/Locked': { dir: true, mode: 0o600 } } },
  { name: 'a link out of its directory', tree: { 'Contents/Resources/up': { link: '../Info.plist' } } },
  { name: 'an absolute link', tree: { 'Contents/Resources/abs': { link: '/etc/passwd' } } },
  { name: 'a name with a colon', tree: { 'Contents/Resources/a:b': 'x' } },
];

test('create refuses a new bundle that breaks a bundle rule', async (t) => {
  for (const refusal of refusals) {
    await t.test(refusal.name, (t) => {
      const dir = scratch(t);
      const v1 = writeTree(path.join(dir, 'v1', APP), base);
      const v2 = writeTree(path.join(dir, 'v2', APP), { ...base, ...refusal.tree });
      const result = create(v1, v2, path.join(dir, 'delta'));
      assert.equal(result.status, 1);
      assert.equal(result.stderr, CREATE_FAILED);
      assert.equal(fs.existsSync(path.join(dir, 'delta')), false);
    });
  }
  await t.test('a FIFO', (t) => {
    const dir = scratch(t);
    const v1 = writeTree(path.join(dir, 'v1', APP), base);
    const v2 = writeTree(path.join(dir, 'v2', APP), base);
    require('node:child_process').execFileSync('mkfifo', [path.join(v2, 'Contents/pipe')]);
    const result = create(v1, v2, path.join(dir, 'delta'));
    assert.equal(result.status, 1);
    assert.equal(result.stderr, CREATE_FAILED);
  });
});
