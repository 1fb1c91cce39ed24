'use strict';
// A fresh scratch directory for each test: made under the system's
// temporary directory with a unique name (so parallel runs never meet),
// removed when the test body succeeds and kept, for a look at the evidence,
// when it fails. A directory with a mount still beneath it is never
// emptied: removing through a bind mount would remove its source.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// Mount points are the fifth field of each line, with space, tab, newline
// and backslash written as three-digit octal escapes.
function mountPoints() {
  return fs.readFileSync('/proc/self/mountinfo', 'utf8').split('\n').filter(Boolean)
    .map((line) => line.split(' ')[4].replace(/\\([0-7]{3})/g, (_, octal) => String.fromCharCode(parseInt(octal, 8))));
}

function mountsBeneath(dir) {
  const real = fs.realpathSync(dir);
  return mountPoints().filter((point) => point === real || point.startsWith(`${real}/`));
}

function makeScratch(prefix = 'corvantis-', mode = 0o700) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  fs.chmodSync(dir, mode);
  return dir;
}

function removeScratch(dir) {
  const mounted = mountsBeneath(dir);
  if (mounted.length > 0) throw new Error(`scratch directory ${dir} kept: still mounted beneath it: ${mounted.join(', ')}`);
  fs.rmSync(dir, { recursive: true, force: true });
}

// Wraps a test body: body(dir, t) gets a fresh scratch directory.
function inScratch(body, { prefix = 'corvantis-', mode = 0o700 } = {}) {
  return async (t) => {
    const dir = makeScratch(prefix, mode);
    await body(dir, t);
    removeScratch(dir);
  };
}

// The same for a test that holds its own context: the directory is removed
// after test t when t passed and kept when it failed. A parent test passes
// whatever its subtests did, so a subtest that may fail takes its own.
function scratchFor(t, { prefix = 'corvantis-', mode = 0o700 } = {}) {
  const dir = makeScratch(prefix, mode);
  t.after(() => { if (t.passed) removeScratch(dir); });
  return dir;
}

// The private staging directory a program extracts or applies into, made
// inside a scratch directory: mode 0700 whatever the umask.
function makeStaging(dir, name = 'staging') {
  const staging = path.join(dir, name);
  fs.mkdirSync(staging, { mode: 0o700 });
  fs.chmodSync(staging, 0o700);
  return staging;
}

module.exports = { inScratch, scratchFor, makeScratch, removeScratch, makeStaging, mountsBeneath };
