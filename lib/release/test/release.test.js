'use strict';
// corvantis-release as a release engineer runs it: keygen's key file and
// public key line, publish's refusals (each naming the file and the rule),
// its deterministic archive that corvantis-unzip accepts with links kept,
// the feed it signs and keeps across publications, resign and verify.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const { spawnSync, execFileSync } = require('node:child_process');
const native = require('../../native.js');
const feed = require('../../feed.js');
const { bundles, scratch } = require('../../test/fixtures.js');
const { published, RELEASE_TOOL } = require('../../test/feed-release.js');
const { makeStaging } = require('../../../scripts/lib/scratch.js');
const { treeDigest } = require('../../../scripts/lib/tree-digest.js');

function run(args) {
  const result = spawnSync(process.execPath, [RELEASE_TOOL, ...args], { encoding: 'utf8' });
  return { status: result.status, stdout: result.stdout, stderr: result.stderr };
}

function copyApp(app, dir) {
  const copy = path.join(dir, 'Corvantis.app');
  execFileSync('cp', ['-a', app, copy]);
  return copy;
}

function readPayload(dir, publicKey) {
  return feed.verifiedPayload(fs.readFileSync(path.join(dir, 'feed.json')), [publicKey], 1);
}

test('keygen writes a private PKCS#8 key, prints its public key last, and never replaces a file', (t) => {
  const dir = scratch(t);
  const keyFile = path.join(dir, 'release.key');
  const made = run(['keygen', keyFile]);
  assert.equal(made.status, 0, made.stderr);
  assert.equal(fs.statSync(keyFile).mode & 0o777, 0o600);
  const key = crypto.createPrivateKey(fs.readFileSync(keyFile));
  assert.equal(key.asymmetricKeyType, 'ed25519');
  const printed = made.stdout.trim().split('\n').at(-1);
  assert.equal(printed, feed.rawOfPublicKey(crypto.createPublicKey(key)).toString('base64'));
  const before = fs.readFileSync(keyFile);
  assert.equal(run(['keygen', keyFile]).status, 1);
  assert.deepEqual(fs.readFileSync(keyFile), before);
  fs.symlinkSync(path.join(dir, 'elsewhere'), path.join(dir, 'link.key'));
  assert.equal(run(['keygen', path.join(dir, 'link.key')]).status, 1);
  assert.equal(fs.existsSync(path.join(dir, 'elsewhere')), false);
});

test('the archive is the same bytes for the same tree, keeps links, and corvantis-unzip restores the tree', (t) => {
  const release = published();
  const dir = scratch(t);
  const again = path.join(dir, 'again.zip');
  // The same tree copied elsewhere, under another name, every time changed.
  const copy = copyApp(release.bundles.v2.app, dir);
  const renamed = path.join(dir, 'Renamed.app');
  fs.renameSync(copy, renamed);
  const later = new Date(Date.now() + 86400000);
  for (const name of fs.readdirSync(renamed, { recursive: true })) fs.lutimesSync(path.join(renamed, name), later, later);
  const printed = execFileSync(native.binaryPath('corvantis-zip'), [renamed, again], { encoding: 'utf8' });
  const archive = path.join(release.out, 'Corvantis-2.0.0.zip');
  assert.deepEqual(fs.readFileSync(again), fs.readFileSync(archive));
  // The digest it hashed while writing is the file's.
  const bytes = fs.readFileSync(again);
  assert.equal(printed, `${crypto.createHash('sha256').update(bytes).digest('hex')} ${bytes.length}\n`);
  const entry = release.payload.releases.find((item) => item.version === '2.0.0').archive;
  const staging = makeStaging(dir);
  execFileSync(native.binaryPath('corvantis-unzip'), [archive, staging, entry.sha256, String(entry.size)]);
  assert.equal(treeDigest(path.join(staging, 'Corvantis.app')), treeDigest(release.bundles.v2.app));
  const links = execFileSync('unzip', ['-Z', archive], { encoding: 'utf8' }).split('\n').filter((line) => line.startsWith('l'));
  assert.ok(links.length > 0, 'no link was stored as a link');
});

function filesOf(dir) {
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir, { recursive: true }).filter((name) => fs.lstatSync(path.join(dir, name)).isFile()).sort();
}

test('publish refuses what a client would refuse, naming the file and the rule, and leaves the feed alone', async (t) => {
  const release = published();
  const built = bundles();
  const cases = [
    { name: 'a file changed after signing', prepare: (app) => fs.appendFileSync(path.join(app, 'Contents/Resources/app.txt'), 'x'),
      expect: /app\.txt/ },
    { name: 'another version than the one asked for', version: '3.0.0', expect: /version 2\.0\.0, not 3\.0\.0/ },
    { name: 'a requirement the bundle does not meet', requirement: 'identifier "com.example.other"', expect: /does not verify/ },
    { name: 'a file other users may write', prepare: (app) => fs.chmodSync(path.join(app, 'Contents/Resources/app.txt'), 0o666),
      expect: /app\.txt: group- or other-writable/ },
    { name: 'a version already published', version: '2.0.0', out: 'published', expect: /already published/ },
  ];
  for (const row of cases) {
    await t.test(row.name, (tt) => {
      const dir = scratch(tt);
      const app = copyApp(built.v2.app, dir);
      if (row.prepare) row.prepare(app);
      const out = row.out === 'published' ? path.join(dir, 'publish') : path.join(dir, 'empty');
      if (row.out === 'published') fs.cpSync(release.out, out, { recursive: true });
      const before = fs.existsSync(path.join(out, 'feed.json')) ? fs.readFileSync(path.join(out, 'feed.json')) : null;
      const filesBefore = filesOf(out);
      const result = run(['publish', '--key', release.keyFile, '--app', app, '--version', row.version ?? '2.0.0',
        '--out', out, ...(row.requirement ? ['--requirement', row.requirement] : [])]);
      assert.equal(result.status, 1, result.stderr);
      assert.match(result.stderr, row.expect);
      const after = fs.existsSync(path.join(out, 'feed.json')) ? fs.readFileSync(path.join(out, 'feed.json')) : null;
      assert.deepEqual(after, before);
      // The archive is made while the bundle is checked: a refusal leaves none of it.
      assert.deepEqual(filesOf(out), filesBefore);
    });
  }
});

test('publish keeps earlier releases, raises the serial and lists the delta from each previous bundle', () => {
  const release = published();
  const payload = release.payload;
  assert.equal(payload.serial, 2);
  assert.equal(payload.product, 'com.corvantis.desktop');
  assert.deepEqual(payload.releases.map((item) => item.version), ['1.0.0', '2.0.0']);
  const newest = payload.releases[1];
  assert.deepEqual(newest.deltas.map((delta) => delta.from), ['1.0.0']);
  assert.ok(Date.parse(payload.expires) - Date.now() > 29 * 86400000);
  const verified = run(['verify', '--public-key', release.publicKey, release.out]);
  assert.equal(verified.status, 0, verified.stderr);
});

test('resign renews serial and expiry over the same releases; verify finds a changed file or a foreign key', (t) => {
  const release = published();
  const dir = scratch(t);
  const out = path.join(dir, 'publish');
  fs.cpSync(release.out, out, { recursive: true });
  const renewed = run(['resign', '--key', release.keyFile, out, '--expires-days', '90']);
  assert.equal(renewed.status, 0, renewed.stderr);
  const payload = readPayload(out, release.publicKey);
  assert.equal(payload.serial, release.payload.serial + 1);
  assert.ok(Date.parse(payload.expires) - Date.now() > 89 * 86400000);
  assert.deepEqual(payload.releases, release.payload.releases);
  const stranger = feed.rawOfPublicKey(crypto.generateKeyPairSync('ed25519').publicKey).toString('base64');
  assert.equal(run(['verify', '--public-key', stranger, out]).status, 1);
  fs.appendFileSync(path.join(out, 'deltas', 'Corvantis-1.0.0-to-2.0.0.delta'), 'x');
  const checked = run(['verify', '--public-key', release.publicKey, out]);
  assert.equal(checked.status, 1);
  assert.match(checked.stderr, /Corvantis-1\.0\.0-to-2\.0\.0\.delta: size or SHA-256/);
});

test('a wrong command line exits 2 with the usage', () => {
  for (const args of [[], ['publish', '--app', 'x'], ['frobnicate'], ['keygen']]) {
    const result = run(args);
    assert.equal(result.status, 2, `${args.join(' ')}: ${result.stderr}`);
    assert.match(result.stderr, /usage: corvantis-release/);
  }
});
