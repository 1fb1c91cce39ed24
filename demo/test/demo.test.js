'use strict';
// The whole road of one update through the host library, staged while the
// application runs and installed when it quits, by the delta and, on a
// changed copy of the installed bundle, by the fallback to the full
// archive; and crash recovery after every step: whatever moment the
// installer dies at, resuming leaves one whole version installed (a staged
// update waits and is installed at the next quit), nothing staged, no
// record and the lease free; a staged bundle tampered with after the crash
// is discarded and the code says why.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { sysbridgePath } = require('../../scripts/lib/native.js');
const { treeDigest: treeDigestOf } = require('../../scripts/lib/tree-digest.js');
const { scratchFor, makeScratch, removeScratch } = require('../../scripts/lib/scratch.js');
const { buildBundles } = require('../bundles.js');

const sysbridge = require(sysbridgePath);
const DEMO = path.join(__dirname, '..', 'run.js');
const STEPS = 10;

function demo(args) {
  return spawnSync(process.execPath, [DEMO, ...args], { encoding: 'utf8', timeout: 120000 });
}

// Every entry's path, type, permission bits and content or link target.
const treeDigest = (root) => treeDigestOf(root, { modes: true });

const cache = makeScratch('demo-bundles-');
test.after(() => removeScratch(cache));
let versions;

// The bundles are built once, here rather than in a demo run, so that a
// slow compiler on a loaded machine meets no per-run time limit.
test.before(() => {
  const manifest = buildBundles(cache);
  versions = {
    [manifest.v1.version]: treeDigest(manifest.v1.app),
    [manifest.v2.version]: treeDigest(manifest.v2.app),
  };
});

function sandbox(t) {
  return scratchFor(t, { prefix: 'demo-' });
}

function installedVersion(dir) {
  if (!fs.existsSync(path.join(dir, 'Applications', 'Corvantis.app'))) return 'nothing';
  const digest = treeDigest(path.join(dir, 'Applications', 'Corvantis.app'));
  return Object.keys(versions).find((version) => versions[version] === digest) || 'a mix';
}

function assertSettled(dir) {
  assert.deepEqual(fs.readdirSync(path.join(dir, 'Staging')), []);
  const lease = sysbridge.acquireMacUpdateLease(path.join(dir, 'Applications', 'Corvantis.app'), true);
  assert.notEqual(lease, null, 'the lease is free');
  sysbridge.releaseMacUpdateLease(lease);
}

test('one command installs the update and relaunches it', (t) => {
  const dir = sandbox(t);
  const result = demo(['--sandbox', dir, '--bundles', cache]);
  assert.equal(result.status, 0, result.stderr);
  const lines = result.stdout.trim().split('\n');
  for (let step = 1; step <= STEPS; step++) {
    assert.ok(lines.some((line) => line.startsWith(`step ${step}/${STEPS}  `) && / ms\)$/.test(line)), `step ${step}`);
  }
  assert.match(result.stdout, /relaunched {2}Corvantis 2\.0\.0 runs as pid \d+ and holds the installation lease/);
  assert.match(result.stdout, /^staged {6}Corvantis 2\.0\.0 \(delta applied\) waits; Corvantis 1\.0\.0 keeps running/m);
  assert.match(result.stdout, /^step 2\/10  corvantis-delta under corvantis-warden authenticated \d+ bytes, .* made Corvantis\.app 2\.0\.0 from the installed 1\.0\.0 /m);
  assert.match(result.stdout, /^fallback {4}.*the delta failed \(.*\); falling back to the full archive$/m);
  assert.match(result.stdout, /^fallback {4}delta fell-back; Corvantis 2\.0\.0 is installed there from the full archive$/m);
  const fallback = path.join(dir, 'Modified');
  assert.equal(installedVersion(fallback), '2.0.0');
  assertSettled(fallback);
  assert.equal(lines[lines.length - 1], `pictures    ${path.join(dir, 'Pictures')}`);
  const pictures = fs.readdirSync(path.join(dir, 'Pictures'));
  assert.ok(pictures.includes('step-1.png') && pictures.includes('done.png'), pictures.join(' '));
  assert.equal(installedVersion(dir), '2.0.0');
  assertSettled(dir);
});

test('a crash after any step is finished or rolled back', async (t) => {
  for (let step = 1; step <= STEPS; step++) {
    await t.test(`crash after step ${step}`, (t) => {
      const dir = sandbox(t);
      const crashed = demo(['--sandbox', dir, '--bundles', cache, `--crash-after=${step}`]);
      assert.equal(crashed.signal, 'SIGKILL', crashed.stderr);
      const atCrash = installedVersion(dir);
      // Steps 2 to 4 stage, 5 to 9 install at quit; the swap is step 8.
      assert.equal(atCrash, step < 8 ? '1.0.0' : '2.0.0');

      const resumed = demo(['--resume', dir]);
      assert.equal(resumed.status, 0, resumed.stderr);
      const expected = step < 4 ? '1.0.0' : '2.0.0';
      assert.equal(installedVersion(dir), expected);
      if (step >= 4 && step < 8) assert.match(resumed.stdout, /^resume {6}outcome pending \(version 2\.0\.0\)$/m);
      assert.match(resumed.stdout, new RegExp(`installed is Corvantis ${expected.replace(/\./g, '\\.')}\\n$`));
      assertSettled(dir);
    });
  }
});

test('a staged bundle changed after a crash is discarded and the old version stays', (t) => {
  const dir = sandbox(t);
  assert.equal(demo(['--sandbox', dir, '--bundles', cache, '--crash-after=6']).signal, 'SIGKILL');
  fs.appendFileSync(path.join(dir, 'Staging', 'Corvantis.app', 'Contents', 'Resources', 'app.txt'), '!');
  const resumed = demo(['--resume', dir]);
  assert.equal(resumed.status, 0, resumed.stderr);
  assert.match(resumed.stdout, /^resume {6}outcome discarded \(version 1\.0\.0\)$/m);
  assert.match(resumed.stdout, /^resume {6}reported ERR_UPDATE_SIGNATURE: /m);
  assert.equal(installedVersion(dir), '1.0.0');
  assertSettled(dir);
});

test('resuming twice changes nothing more', (t) => {
  const dir = sandbox(t);
  assert.equal(demo(['--sandbox', dir, '--bundles', cache, '--crash-after=6']).signal, 'SIGKILL');
  assert.equal(demo(['--resume', dir]).status, 0);
  const again = demo(['--resume', dir]);
  assert.equal(again.status, 0, again.stderr);
  assert.match(again.stdout, /^resume {6}outcome nothing$/m);
  assert.equal(installedVersion(dir), '2.0.0');
});
