'use strict';
// Shared fixtures of the record, tree and exchange suites: a fresh private
// scratch directory per test (kept when the test fails), the family's one
// failure message, trees built from compact descriptions, and a snapshot of
// a directory to prove that nothing in it changed.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { sysbridgePath } = require('../../../scripts/lib/native.js');
const scratch = require('../../../scripts/lib/scratch.js');

const sysbridge = require(sysbridgePath);
const FAILURE = 'The macOS update filesystem operation could not be completed safely.';

function fails(fn, label) {
  assert.throws(fn, (error) => {
    assert.equal(Object.getPrototypeOf(error), Error.prototype, label);
    assert.equal(error.message, FAILURE, label);
    assert.equal(error.code, undefined, label);
    return true;
  }, label);
}

// The body gets a private scratch directory; it is removed only when the
// body succeeds, so a failing test leaves its evidence behind.
function inScratch(body) {
  return scratch.inScratch(body, { prefix: 'corvantis-update-' });
}

function privateDirectory(dir) {
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  fs.chmodSync(dir, 0o700);
  return sysbridge.openMacUpdateDirectory(dir, true);
}

// Builds a tree from an object: a string is a file's content, a number a
// sparse file of that size, { link: target } a symbolic link, { fifo: true }
// a named pipe, and any other object a directory.
function buildTree(dir, layout) {
  fs.mkdirSync(dir, { mode: 0o700 });
  for (const [name, item] of Object.entries(layout)) {
    const where = path.join(dir, name);
    if (typeof item === 'string') fs.writeFileSync(where, item, { mode: 0o600 });
    else if (typeof item === 'number') sparseFile(where, item);
    else if (item.link !== undefined) fs.symlinkSync(item.link, where);
    else if (item.fifo) spawnSync('mkfifo', [where]);
    else buildTree(where, item);
  }
}

function sparseFile(where, size) {
  const fd = fs.openSync(where, 'wx', 0o600);
  try { fs.ftruncateSync(fd, size); } finally { fs.closeSync(fd); }
}

// A chain of `levels` nested directories named "d" below dir.
function nestedChain(dir, levels) {
  fs.mkdirSync(dir, { mode: 0o700 });
  let at = dir;
  for (let i = 0; i < levels; i++) {
    at = path.join(at, 'd');
    fs.mkdirSync(at, { mode: 0o700 });
  }
  return at;
}

// Everything below dir, without following links: type, identity, mode,
// owner, size, times and content; equal snapshots mean nothing changed.
function snapshot(dir) {
  const out = {};
  const walk = (at, rel) => {
    const s = fs.lstatSync(at, { bigint: true });
    let extra = '';
    if (s.isSymbolicLink()) extra = fs.readlinkSync(at);
    else if (s.isFile()) extra = fs.readFileSync(at).toString('base64');
    out[rel] = [s.mode, s.ino, s.uid, s.size, s.mtimeNs, s.ctimeNs, extra].join('|');
    if (s.isDirectory()) for (const name of fs.readdirSync(at).sort()) walk(path.join(at, name), `${rel}/${name}`);
  };
  walk(dir, '.');
  return out;
}

function exists(where) {
  try { fs.lstatSync(where); return true; } catch (error) {
    if (error.code === 'ENOENT') return false;
    throw error;
  }
}

// Watches a directory tree with inotify from a separate process and reports
// every event: an open, a change, an unlink, anything at all.
function watchTree(dir) {
  const child = spawn('python3', [path.join(__dirname, 'update_watch.py'), dir], { stdio: ['pipe', 'pipe', 'inherit'] });
  let output = '';
  child.stdout.on('data', (chunk) => { output += chunk; });
  const ready = new Promise((resolve, reject) => {
    child.once('error', reject);
    const check = () => { if (output.includes('ready\n')) { child.stdout.off('data', check); resolve(); } };
    child.stdout.on('data', check);
  });
  const stop = () => new Promise((resolve) => {
    child.once('close', () => resolve(JSON.parse(output.slice(output.indexOf('ready\n') + 6))));
    child.stdin.end();
  });
  return { ready, stop };
}

// A tmpfs mounted by the test (it runs as root); returns the function that
// takes it away again, or null where mounting is not possible.
function mountTmpfs(where, size = '64m') {
  fs.mkdirSync(where, { mode: 0o700 });
  const result = spawnSync('mount', ['-t', 'tmpfs', '-o', `mode=0700,size=${size}`, 'tmpfs', where], { encoding: 'utf8' });
  if (result.status !== 0) return null;
  return () => spawnSync('umount', ['-l', where]);
}

// A seeded generator (mulberry32), so that a failing run can be repeated
// with the seed it printed.
function generator(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let x = state;
    x = Math.imul(x ^ (x >>> 15), x | 1);
    x ^= x + Math.imul(x ^ (x >>> 7), x | 61);
    return ((x ^ (x >>> 14)) >>> 0) / 4294967296;
  };
}

module.exports = {
  sysbridge, FAILURE, fails, inScratch, privateDirectory, buildTree, sparseFile, nestedChain,
  snapshot, exists, watchTree, mountTmpfs, generator,
};
