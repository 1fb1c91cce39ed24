'use strict';
// verifyMacBundle: argument handling, its three messages, and the checks
// around the signature (path, architecture, version, package type,
// identifier, main executable, a bundle swapped during the check).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');
const { sysbridgePath } = require('../../../scripts/lib/native');
const { scratchFor } = require('../../../scripts/lib/scratch.js');
const { buildApp, link } = require('../../../platform/security/fixtures/bundle-builder');
const { outcome } = require('./verify_outcome.js');

const sysbridge = require(sysbridgePath);

const ARGUMENTS = 'Expected bundle path, signature requirement, version and architecture';
const START = 'Cannot start macOS bundle verification';
const IDENTIFIER = 'com.corvantis.desktop';
const REQUIREMENT = `identifier "${IDENTIFIER}"`;

function temporary(t) {
  return scratchFor(t, { prefix: 'verify-mac-bundle-' });
}

test('argument count and types throw the fixed messages', async () => {
  const good = ['/x.app', REQUIREMENT, '1.0', 'arm64'];
  assert.throws(() => sysbridge.verifyMacBundle(...good.slice(0, 3)), { message: ARGUMENTS });
  assert.throws(() => sysbridge.verifyMacBundle(...good, 'extra'), { message: ARGUMENTS });
  const bad = [
    [0, 42], [1, 42], [2, 42], [3, 42],
    [0, ''], [1, ''], [2, ''], [3, ''],
    [0, `/${'a'.repeat(4095)}`], [1, 'a'.repeat(4096)], [2, '1'.repeat(256)], [3, 'a'.repeat(17)],
    [0, '/a\0b'], [3, 'arm64\0'], [2, null], [1, Buffer.from('x')],
  ];
  for (const [position, value] of bad) {
    const args = [...good];
    args[position] = value;
    assert.throws(() => sysbridge.verifyMacBundle(...args), { message: START }, `argument ${position}: ${String(value).slice(0, 20)}`);
  }
  // The longest values are accepted by the conversion; the check then rejects.
  assert.equal(await outcome(sysbridge.verifyMacBundle(`/${'a'.repeat(4094)}`, 'a'.repeat(4095), '1'.repeat(255), 'a'.repeat(16))), 'rejected');
});

test('a signed bundle passes, and each check around the signature can fail it', async (t) => {
  const dir = temporary(t);
  const { app } = buildApp(dir, { version: '2.0.0-rc1' });
  const cases = [
    { name: 'the bundle as signed, arm64', args: [app, REQUIREMENT, '2.0.0-rc1', 'arm64'], expect: 'accepted' },
    { name: 'the bundle as signed, x86_64', args: [app, REQUIREMENT, '2.0.0-rc1', 'x86_64'], expect: 'accepted' },
    { name: 'a path through a trailing slash', args: [`${app}/`, REQUIREMENT, '2.0.0-rc1', 'arm64'], expect: 'accepted' },
    { name: 'version differing in case', args: [app, REQUIREMENT, '2.0.0-RC1', 'arm64'], expect: 'rejected' },
    { name: 'another version', args: [app, REQUIREMENT, '2.0.0', 'arm64'], expect: 'rejected' },
    { name: 'arm64e', args: [app, REQUIREMENT, '2.0.0-rc1', 'arm64e'], expect: 'rejected' },
    { name: 'an architecture that begins with arm64', args: [app, REQUIREMENT, '2.0.0-rc1', 'arm64x'], expect: 'rejected' },
    { name: 'i386', args: [app, REQUIREMENT, '2.0.0-rc1', 'i386'], expect: 'rejected' },
    { name: 'X86_64 in capitals', args: [app, REQUIREMENT, '2.0.0-rc1', 'X86_64'], expect: 'rejected' },
    { name: 'a relative path', args: [path.relative(process.cwd(), app), REQUIREMENT, '2.0.0-rc1', 'arm64'], expect: 'rejected' },
    { name: 'an unparsable requirement', args: [app, 'identifier', '2.0.0-rc1', 'arm64'], expect: 'rejected' },
    { name: 'a requirement for another identifier', args: [app, 'identifier "com.corvantis.other"', '2.0.0-rc1', 'arm64'], expect: 'rejected' },
    { name: 'a certificate requirement on ad-hoc code', args: [app, 'anchor apple generic', '2.0.0-rc1', 'arm64'], expect: 'rejected' },
    { name: 'a path that does not exist', args: [`${app}.missing`, REQUIREMENT, '2.0.0-rc1', 'arm64'], expect: 'rejected' },
  ];
  for (const c of cases) {
    assert.equal(await outcome(sysbridge.verifyMacBundle(...c.args)), c.expect, c.name);
  }
});

test('a bundle path that is a symbolic link is rejected, a link in a parent is followed', async (t) => {
  const dir = temporary(t);
  const { app } = buildApp(dir, {});
  fs.symlinkSync(app, path.join(dir, 'Link.app'));
  fs.symlinkSync(dir, path.join(dir, 'parent'));
  assert.equal(await outcome(sysbridge.verifyMacBundle(path.join(dir, 'Link.app'), REQUIREMENT, '1.2.3', 'arm64')), 'rejected');
  assert.equal(await outcome(sysbridge.verifyMacBundle(path.join(dir, 'parent', 'Corvantis.app'), REQUIREMENT, '1.2.3', 'arm64')), 'accepted');
});

test('property list and main executable faults are rejected', async (t) => {
  const dir = temporary(t);
  const cases = [
    { name: 'package type FMWK', options: { packageType: 'FMWK' } },
    { name: 'Info.plist identifier other than the signing identifier', options: { infoIdentifier: 'com.corvantis.desktop2' } },
    { name: 'version only in CFBundleVersion', options: { info: { CFBundleShortVersionString: 7 } } },
    {
      // The signed executable moves out of the bundle, where no seal looks,
      // and a link takes its place.
      name: 'main executable that is a symbolic link',
      options: {},
      after(app, where) {
        const executable = path.join(app, 'Contents', 'MacOS', 'Corvantis');
        fs.renameSync(executable, path.join(where, 'Corvantis'));
        fs.symlinkSync(path.join(where, 'Corvantis'), executable);
      },
    },
    {
      name: 'a 32-bit thin main executable',
      options: {},
      after(app, where) {
        link(where, 'arm64_32', path.join(app, 'Contents', 'MacOS', 'Corvantis'));
      },
    },
  ];
  for (const [i, c] of cases.entries()) {
    const where = path.join(dir, String(i));
    fs.mkdirSync(where);
    const { app } = buildApp(where, c.options);
    if (c.after) c.after(app, where);
    assert.equal(await outcome(sysbridge.verifyMacBundle(app, REQUIREMENT, '1.2.3', 'arm64')), 'rejected', c.name);
  }
});

test('a bundle replaced by another directory while the check runs is rejected', async (t) => {
  const dir = temporary(t);
  fs.mkdirSync(path.join(dir, 'large'));
  fs.mkdirSync(path.join(dir, 'small'));
  // A large resource keeps the check busy long enough to swap under it;
  // the replacement is a valid bundle, so only the final identity checks
  // can tell.
  const { app } = buildApp(path.join(dir, 'large'), {
    before(contents) {
      fs.writeFileSync(path.join(contents, 'Resources', 'large.bin'), Buffer.alloc(256 << 20, 7));
    },
  });
  const replacement = buildApp(path.join(dir, 'small'), {}).app;
  assert.equal(await outcome(sysbridge.verifyMacBundle(replacement, REQUIREMENT, '1.2.3', 'arm64')), 'accepted');
  // The swap waits until the check is known to be reading the large file.
  const watcher = spawn('python3', [path.join(__dirname, 'open_watch.py'), path.join(app, 'Contents', 'Resources'), 'large.bin'],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: watcher.stdout })[Symbol.asyncIterator]();
  t.after(() => watcher.kill());
  assert.equal((await lines.next()).value, 'ready');
  let settled = false;
  const pending = sysbridge.verifyMacBundle(app, REQUIREMENT, '1.2.3', 'arm64');
  pending.then(() => { settled = true; }, () => { settled = true; });
  assert.equal((await lines.next()).value, 'opened');
  assert.equal(settled, false, 'the check ended before the swap; the fixture is too small');
  fs.renameSync(app, path.join(dir, 'Old.app'));
  fs.renameSync(replacement, app);
  assert.equal(await outcome(pending), 'rejected');
  assert.equal(await outcome(sysbridge.verifyMacBundle(app, REQUIREMENT, '1.2.3', 'arm64')), 'accepted');
});

test('several verifications run at the same time', async (t) => {
  const dir = temporary(t);
  const { app } = buildApp(dir, {});
  const runs = [];
  for (let i = 0; i < 8; i++) {
    runs.push(outcome(sysbridge.verifyMacBundle(app, REQUIREMENT, i % 2 ? '1.2.3' : '9.9', i % 4 < 2 ? 'arm64' : 'x86_64')));
  }
  assert.deepEqual(await Promise.all(runs), runs.map((_, i) => (i % 2 ? 'accepted' : 'rejected')));
});

test('a bundle without code for the named architecture is rejected', async (t) => {
  const dir = temporary(t);
  const { app } = buildApp(dir, { archs: ['x86_64'] });
  assert.equal(await outcome(sysbridge.verifyMacBundle(app, REQUIREMENT, '1.2.3', 'x86_64')), 'accepted');
  assert.equal(await outcome(sysbridge.verifyMacBundle(app, REQUIREMENT, '1.2.3', 'arm64')), 'rejected');
});
