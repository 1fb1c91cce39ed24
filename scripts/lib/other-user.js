'use strict';
// Runs JavaScript in a child process as another user (uid/gid 65534 by
// default), with a copy of the built add-ons in a folder that user can read.
// The suites run as root, so the rules about other owners (refusing their
// files, their locks, their directories) are exercised for real.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync, spawn } = require('node:child_process');
const { nativeDir, withoutInjection } = require('./native.js');

const NOBODY = 65534;
let copied = null;

// One readable copy of dist/native per test process.
function readableNativeDir() {
  if (copied) return copied;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvantis-native-'));
  fs.chmodSync(dir, 0o755);
  for (const name of fs.readdirSync(nativeDir)) {
    const from = path.join(nativeDir, name);
    if (!fs.statSync(from).isFile()) continue;
    fs.copyFileSync(from, path.join(dir, name));
    fs.chmodSync(path.join(dir, name), 0o755);
  }
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  copied = dir;
  return dir;
}

// The source runs with `nativeDir` bound to the readable copy; whatever it
// prints as its last line of standard output is parsed as JSON. It runs
// without the test commands' preload, which lives in a checkout the other
// user may not be able to read.
function scriptFor(source) {
  return `const nativeDir = ${JSON.stringify(readableNativeDir())};\n${source}`;
}

function runAsUser(source, { uid = NOBODY, gid = NOBODY, cwd = '/', env = process.env, timeout = 30000 } = {}) {
  const result = spawnSync(process.execPath, ['-e', scriptFor(source)], {
    uid, gid, cwd, env: withoutInjection(env), timeout, encoding: 'utf8',
  });
  const lines = (result.stdout || '').trim().split('\n');
  let value;
  try { value = JSON.parse(lines[lines.length - 1]); } catch { value = undefined; }
  return { status: result.status, signal: result.signal, stdout: result.stdout, stderr: result.stderr, value };
}

function spawnAsUser(source, { uid = NOBODY, gid = NOBODY, cwd = '/', env = process.env, stdio = 'pipe' } = {}) {
  return spawn(process.execPath, ['-e', scriptFor(source)], { uid, gid, cwd, env: withoutInjection(env), stdio });
}

module.exports = { NOBODY, readableNativeDir, runAsUser, spawnAsUser };
