'use strict';
// Fixtures of the host library's suites: the two signed versions of
// Corvantis.app (built once per file), and a sandbox per test with version
// 1.0.0 installed, the archive of 2.0.0 downloaded and no staging directory
// yet. A sandbox is kept when its test fails.
const fs = require('node:fs');
const path = require('node:path');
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
function sandbox(t, { installed = true, withDelta = false } = {}) {
  const built = bundles();
  const dir = scratch(t);
  const where = layout.paths(dir);
  fs.mkdirSync(where.applications, { mode: 0o755 });
  fs.mkdirSync(path.dirname(where.archive), { mode: 0o700 });
  if (installed) layout.install(built.v1.app, where.installed);
  const archive = layout.pack(built.v2.app, where.archive);
  const delta = withDelta ? layout.makeDelta(built.v1.app, built.v2.app, where.delta) : null;
  const options = {
    archivePath: archive.path, archiveSha256: archive.digest, archiveSize: archive.bytes,
    bundlePath: where.installed, stagingPath: where.staging,
    requirement: built.requirement, version: built.v2.version, architecture: built.architecture,
    installedVersion: built.v1.version,
  };
  const recover = {
    bundlePath: where.installed, stagingPath: where.staging,
    requirement: built.requirement, architecture: built.architecture,
  };
  return { dir, where, archive, delta, options, recover, bundles: built };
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

module.exports = { bundles, scratch, sandbox, treeDigest, installedVersion, identityOf };
