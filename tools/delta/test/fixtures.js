'use strict';
// Shared pieces of the corvantis-delta suites: small bundles written on
// disk, runs of the program, a reader and writer of the delta format for
// building hostile deltas, and snapshots of trees to compare.
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { nativeDir } = require('../../../scripts/lib/native.js');
const { scratchFor, makeStaging } = require('../../../scripts/lib/scratch.js');
const { startCollecting } = require('../../../scripts/lib/process-output.js');

const deltaPath = path.join(nativeDir, 'corvantis-delta');
const APPLY_USAGE = 'Expected installed bundle, delta, private staging directory, authenticated digest and byte count.\n';
const CREATE_USAGE = 'Expected old bundle, new bundle and delta path.\n';
const APPLY_FAILED = 'The update delta cannot be applied safely.\n';
const CREATE_FAILED = 'The update delta cannot be created.\n';
const TYPE = { directory: 1, file: 2, link: 3 };
const METHOD = { none: 0, keep: 1, compressed: 2, prefix: 3, patch: 4 };
const RECORD_SIZE = 88;
const HEADER_SIZE = 16;

// A fresh temporary directory per test, removed when the test passed and
// kept for inspection when it failed.
function scratch(t, prefix = 'corvantis-delta-') {
  return scratchFor(t, { prefix });
}

// Writes a tree from { relative: content | { link } | { dir, mode } | { data, mode } }.
function writeTree(root, tree) {
  fs.mkdirSync(root, { recursive: true, mode: 0o755 });
  for (const [relative, value] of Object.entries(tree)) {
    const full = path.join(root, relative);
    fs.mkdirSync(path.dirname(full), { recursive: true, mode: 0o755 });
    const described = typeof value === 'object' && !Buffer.isBuffer(value);
    if (described && value.link !== undefined) fs.symlinkSync(value.link, full);
    else if (described && value.dir) { fs.mkdirSync(full, { recursive: true }); fs.chmodSync(full, value.mode ?? 0o755); }
    else {
      fs.writeFileSync(full, described ? value.data : value);
      fs.chmodSync(full, described && value.mode !== undefined ? value.mode : 0o644);
    }
  }
  return root;
}

// Bytes that do not compress, the same for the same seed: a chain of digests.
function noise(length, seed) {
  const parts = [];
  for (let i = 0; parts.length * 32 < length; i++) parts.push(crypto.createHash('sha256').update(`${seed}:${i}`).digest());
  return Buffer.concat(parts).subarray(0, length);
}

function sha256(data) {
  return crypto.createHash('sha256').update(data).digest('hex');
}

function run(args, options = {}) {
  const result = spawnSync(deltaPath, args, { encoding: 'utf8', timeout: 120000, ...options });
  return { status: result.status, signal: result.signal, stdout: result.stdout, stderr: result.stderr };
}

function create(oldApp, newApp, out) {
  return run(['create', oldApp, newApp, out]);
}

// Creates the delta and makes it the private file the host downloads.
function createDelta(oldApp, newApp, out) {
  const result = create(oldApp, newApp, out);
  if (result.status !== 0) throw new Error(`create failed: ${result.stderr}`);
  fs.chmodSync(out, 0o600);
  return out;
}

// The five apply arguments that authenticate the delta as it is now.
function applyArguments(installed, delta, staging) {
  const bytes = fs.readFileSync(delta);
  return ['apply', installed, delta, staging, sha256(bytes), String(bytes.length)];
}

function apply(installed, delta, staging) {
  return run(applyArguments(installed, delta, staging));
}

function startApply(installed, delta, staging) {
  return startCollecting(deltaPath, applyArguments(installed, delta, staging));
}

// Every object below root by relative path: type, mode, content digest or
// link target.
function snapshot(root) {
  const tree = {};
  const walk = (dir) => {
    for (const name of fs.readdirSync(dir).sort()) {
      const full = path.join(dir, name);
      const status = fs.lstatSync(full);
      const record = { mode: (status.mode & 0o7777).toString(8) };
      if (status.isDirectory()) record.type = 'directory';
      else if (status.isSymbolicLink()) { record.type = 'link'; record.target = fs.readlinkSync(full); delete record.mode; }
      else if (status.isFile()) { record.type = 'file'; record.sha256 = sha256(fs.readFileSync(full)); }
      else record.type = 'other';
      tree[path.relative(root, full)] = record;
      if (status.isDirectory()) walk(full);
    }
  };
  walk(root);
  return tree;
}

/* The delta format, for building deltas the program must refuse. */

function parseDelta(bytes) {
  assert(bytes.subarray(0, 8).toString('latin1') === 'CRVDELTA', 'magic');
  const count = bytes.readUInt32LE(12);
  const entries = [];
  let offset = HEADER_SIZE;
  for (let i = 0; i < count; i++) {
    const r = bytes.subarray(offset, offset + RECORD_SIZE);
    const entry = {
      type: r[0], method: r[1], mode: r.readUInt16LE(2), hashRangeCount: r[6], reserved: r[7],
      size: r.readBigUInt64LE(8), digest: Buffer.from(r.subarray(24, 56)), oldDigest: Buffer.from(r.subarray(56, 88)),
    };
    const pathLength = r.readUInt16LE(4);
    const payloadLength = Number(r.readBigUInt64LE(16));
    offset += RECORD_SIZE;
    entry.path = bytes.subarray(offset, offset + pathLength).toString('latin1');
    offset += pathLength;
    entry.target = '';
    if (entry.type === TYPE.link) {
      entry.target = bytes.subarray(offset, offset + Number(entry.size)).toString('latin1');
      offset += Number(entry.size);
    }
    entry.hashRanges = Buffer.from(bytes.subarray(offset, offset + 32 * entry.hashRangeCount));
    offset += 32 * entry.hashRangeCount;
    entry.payload = Buffer.from(bytes.subarray(offset, offset + payloadLength));
    offset += payloadLength;
    entries.push(entry);
  }
  return { version: bytes.readUInt32LE(8), entries, trailer: Buffer.from(bytes.subarray(offset)) };
}

function assert(condition, what) {
  if (!condition) throw new Error(`not a delta: ${what}`);
}

// Fields may be overridden per entry: pathLength, payloadLength and size
// default to what the entry holds.
function serializeDelta({ version = 1, entries, trailer = Buffer.alloc(0), count }) {
  const parts = [];
  const header = Buffer.alloc(HEADER_SIZE);
  header.write('CRVDELTA', 0, 'latin1');
  header.writeUInt32LE(version, 8);
  header.writeUInt32LE(count ?? entries.length, 12);
  parts.push(header);
  for (const e of entries) {
    const name = Buffer.from(e.path, 'latin1');
    const target = Buffer.from(e.target || '', 'latin1');
    const r = Buffer.alloc(RECORD_SIZE);
    r[0] = e.type; r[1] = e.method; r.writeUInt16LE(e.mode, 2);
    r.writeUInt16LE(e.pathLength ?? name.length, 4);
    r[6] = e.hashRangeCount ?? e.hashRanges.length / 32; r[7] = e.reserved ?? 0;
    r.writeBigUInt64LE(BigInt(e.size ?? (e.type === TYPE.link ? target.length : 0)), 8);
    r.writeBigUInt64LE(BigInt(e.payloadLength ?? e.payload.length), 16);
    e.digest.copy(r, 24); e.oldDigest.copy(r, 56);
    parts.push(r, name);
    if (e.type === TYPE.link) parts.push(target);
    parts.push(e.hashRanges || Buffer.alloc(0), e.payload);
  }
  parts.push(trailer);
  return Buffer.concat(parts);
}

function entry(type, entryPath, fields = {}) {
  return {
    type, method: METHOD.none, mode: type === TYPE.link ? 0 : 0o755, path: entryPath, target: '',
    digest: Buffer.alloc(32), oldDigest: Buffer.alloc(32), hashRanges: Buffer.alloc(0), payload: Buffer.alloc(0),
    ...fields,
  };
}

function writePrivate(file, bytes) {
  fs.writeFileSync(file, bytes, { mode: 0o600 });
  fs.chmodSync(file, 0o600);
  return file;
}

// Helper tools are not instrumented: keep the sanitizer runtime that the
// suite preloads for Node out of them.
function toolEnvironment() {
  const env = { ...process.env };
  delete env.LD_PRELOAD;
  return env;
}

module.exports = {
  deltaPath, APPLY_USAGE, CREATE_USAGE, APPLY_FAILED, CREATE_FAILED, TYPE, METHOD,
  scratch, writeTree, makeStaging, noise, sha256, run, create, createDelta, applyArguments, apply, startApply,
  snapshot, parseDelta, serializeDelta, entry, writePrivate, toolEnvironment,
};
