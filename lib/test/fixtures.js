'use strict';
// Fixtures of the host library's suites: the two signed versions of
// Corvantis.app (built once per file), and a sandbox per test with version
// 1.0.0 installed, the archive of 2.0.0 downloaded and no staging directory
// yet. A sandbox is kept when its test fails.
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const layout = require('../../demo/layout.js');
const { buildBundles } = require('../../demo/bundles.js');
const { scratchFor, makeScratch, removeScratch } = require('../../scripts/lib/scratch.js');
const { treeDigest } = require('../../scripts/lib/tree-digest.js');

let built = null;

function bundles() {
  if (built === null) {
    const dir = makeScratch('corvantis-lib-bundles-');
    process.on('exit', () => removeScratch(dir));
    built = buildBundles(dir);
  }
  return built;
}

function scratch(t, prefix = 'corvantis-lib-') {
  return scratchFor(t, { prefix, mode: 0o755 });
}

// installed: false leaves the Applications folder empty.
// withDelta: true also downloads the delta from 1.0.0 to 2.0.0 (box.delta).
// from and to name the versions installed and downloaded ('v1', 'v2').
function sandbox(t, { installed = true, withDelta = false, from = 'v1', to = 'v2' } = {}) {
  const built = bundles();
  const dir = scratch(t);
  const where = layout.paths(dir);
  fs.mkdirSync(where.applications, { mode: 0o755 });
  fs.mkdirSync(path.dirname(where.archive), { mode: 0o700 });
  if (installed) layout.install(built[from].app, where.installed);
  const archive = layout.pack(built[to].app, where.archive);
  const delta = withDelta ? layout.makeDelta(built.v1.app, built.v2.app, where.delta) : null;
  const options = {
    archivePath: archive.path, archiveSha256: archive.digest, archiveSize: archive.bytes,
    bundlePath: where.installed, stagingPath: where.staging,
    requirement: built.requirement, version: built[to].version, architecture: built.architecture,
    installedVersion: built[from].version,
  };
  const atQuit = {
    bundlePath: where.installed, stagingPath: where.staging,
    requirement: built.requirement, version: built[to].version, architecture: built.architecture,
  };
  const recover = {
    bundlePath: where.installed, stagingPath: where.staging,
    requirement: built.requirement, architecture: built.architecture,
  };
  return { dir, where, archive, delta, options, atQuit, recover, bundles: built };
}

// A ZIP of Corvantis.app/ with one big file of zeros, written by Python's
// zipfile in chunks: it compresses to about a thousandth of its size and
// takes a while to inflate.
function bigArchive(file, bytes) {
  const script = [
    'import sys, zipfile',
    'with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:',
    '    z.writestr(zipfile.ZipInfo("Corvantis.app/"), b"")',
    '    with z.open("Corvantis.app/big", "w", force_zip64=True) as f:',
    '        chunk = bytes(1 << 20)',
    `        for _ in range(${bytes >> 20}): f.write(chunk)`,
  ].join('\n');
  fs.rmSync(file, { force: true });
  const run = spawnSync('python3', ['-c', script, file], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  fs.chmodSync(file, 0o600);
  const content = fs.readFileSync(file);
  return { size: content.length, sha256: crypto.createHash('sha256').update(content).digest('hex') };
}

function installedVersion(box) {
  const digest = treeDigest(box.where.installed);
  if (digest === treeDigest(box.bundles.v1.app)) return box.bundles.v1.version;
  if (digest === treeDigest(box.bundles.v2.app)) return box.bundles.v2.version;
  return 'a mix';
}

function identityOf(dir) {
  const status = fs.lstatSync(dir, { bigint: true });
  return `${BigInt.asUintN(32, status.dev)}:${status.ino}`;
}

module.exports = { bundles, scratch, sandbox, bigArchive, treeDigest, installedVersion, identityOf };
