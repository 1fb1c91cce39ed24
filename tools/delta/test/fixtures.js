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
const METHOD = { none: 0, keep: 1, compressed: 2, prefix: 3, patch: 4, patchMoved: 5 };
const RECORD_SIZE = 88;
const HEADER_SIZE = 64;
const HASH_RANGE_SIZE = 32;
const BUNDLE_ROOT = 'Corvantis.app';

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

// Node has no zstd: the zstd tool makes and opens the table and stream
// frames.
function zstd(args, input) {
  const result = spawnSync('zstd', ['-q', ...args], { input, env: toolEnvironment(), maxBuffer: 1 << 30 });
  if (result.error) throw result.error;
  if (result.status !== 0) throw new Error(`zstd ${args.join(' ')} failed: ${result.stderr}`);
  return result.stdout;
}

// One frame of bytes. By default it names its content size, as a frame
// made in one piece does; other options make other frames (a window
// declared larger than the content needs, say).
function compress(bytes, options = [`--stream-size=${bytes.length}`]) {
  return zstd(['-19', '-c', ...options], bytes);
}

function decompress(frames) {
  return zstd(['-d', '-c'], frames);
}

// The installed file of an entry is at its path without the bundle root.
function installedFile(installedApp, entryPath) {
  return path.join(installedApp, entryPath.slice(BUNDLE_ROOT.length + 1));
}

// The kept digest of a delta's entries against an installed bundle: for
// every kept file in entry order, its path, a zero byte and the SHA-256 of
// the installed file. fileOf(entryPath) names the file to hash instead,
// for an entry whose file the bundle lacks.
function keptDigest({ entries }, installedApp, fileOf = (entryPath) => installedFile(installedApp, entryPath)) {
  const hash = crypto.createHash('sha256');
  for (const e of entries.filter((x) => x.method === METHOD.keep)) {
    hash.update(Buffer.from(e.path, 'latin1')).update(Buffer.alloc(1));
    hash.update(crypto.createHash('sha256').update(fs.readFileSync(fileOf(e.path))).digest());
  }
  return hash.digest();
}

function readTable(table, count) {
  const entries = [];
  let offset = 0;
  const take = (length) => {
    assert(offset + length <= table.length, 'table cut short');
    offset += length;
    return Buffer.from(table.subarray(offset - length, offset));
  };
  for (let i = 0; i < count; i++) {
    const r = take(RECORD_SIZE);
    const entry = {
      type: r[0], method: r[1], mode: r.readUInt16LE(2), hashRangeCount: r[6], reserved: r[7],
      size: r.readBigUInt64LE(8), payloadLength: Number(r.readBigUInt64LE(16)),
      digest: Buffer.from(r.subarray(24, 56)), oldDigest: Buffer.from(r.subarray(56, 88)),
    };
    entry.path = take(r.readUInt16LE(4)).toString('latin1');
    entry.target = entry.type === TYPE.link ? take(Number(entry.size)).toString('latin1') : '';
    entry.hashRanges = take(HASH_RANGE_SIZE * entry.hashRangeCount);
    entries.push(entry);
  }
  assert(offset === table.length, 'bytes after the last entry of the table');
  return entries;
}

// A delta as entries: each has its record's fields, path, target and hash
// ranges, its payload (prefix and patch) and, when compressed, its bytes
// from the stream as content. The lengths are not kept: serializeDelta
// computes them unless a row overrides them.
function parseDelta(bytes) {
  assert(bytes.length >= HEADER_SIZE && bytes.subarray(0, 8).toString('latin1') === 'CRVDELTA', 'magic');
  const tableEnd = HEADER_SIZE + Number(bytes.readBigUInt64LE(16));
  const streamEnd = tableEnd + Number(bytes.readBigUInt64LE(24));
  assert(streamEnd <= bytes.length, 'table and stream past the end');
  const entries = readTable(decompress(bytes.subarray(HEADER_SIZE, tableEnd)), bytes.readUInt32LE(12));
  const stream = streamEnd > tableEnd ? decompress(bytes.subarray(tableEnd, streamEnd)) : Buffer.alloc(0);
  let offset = streamEnd;
  let streamOffset = 0;
  for (const e of entries) {
    e.payload = Buffer.from(bytes.subarray(offset, offset + e.payloadLength));
    offset += e.payloadLength;
    delete e.payloadLength;
    if (e.method !== METHOD.compressed) continue;
    e.content = Buffer.from(stream.subarray(streamOffset, streamOffset + Number(e.size)));
    streamOffset += Number(e.size);
  }
  assert(offset <= bytes.length && streamOffset === stream.length, 'payloads and stream match the entries');
  return {
    version: bytes.readUInt32LE(8), keptDigest: Buffer.from(bytes.subarray(32, 64)), entries,
    trailer: Buffer.from(bytes.subarray(offset)),
  };
}

function assert(condition, what) {
  if (!condition) throw new Error(`not a delta: ${what}`);
}

// The records, names, link targets and hash ranges, uncompressed. An entry
// may override pathLength, payloadLength and size; the hash range count
// is that of its hashRanges.
function deltaTable(entries) {
  const parts = [];
  for (const e of entries) {
    const name = Buffer.from(e.path, 'latin1');
    const target = Buffer.from(e.target || '', 'latin1');
    const content = e.content || Buffer.alloc(0);
    const r = Buffer.alloc(RECORD_SIZE);
    r[0] = e.type; r[1] = e.method; r.writeUInt16LE(e.mode, 2);
    r.writeUInt16LE(e.pathLength ?? name.length, 4);
    r[6] = e.hashRanges.length / HASH_RANGE_SIZE; r[7] = e.reserved ?? 0;
    r.writeBigUInt64LE(BigInt(e.size ?? (e.type === TYPE.link ? target.length : content.length)), 8);
    r.writeBigUInt64LE(BigInt(e.payloadLength ?? e.payload.length), 16);
    e.digest.copy(r, 24); e.oldDigest.copy(r, 56);
    parts.push(r, name);
    if (e.type === TYPE.link) parts.push(target);
    parts.push(e.hashRanges);
  }
  return Buffer.concat(parts);
}

// The bytes of the compressed entries, uncompressed.
function deltaStream(entries) {
  return Buffer.concat(entries.filter((e) => e.method === METHOD.compressed).map((e) => e.content || Buffer.alloc(0)));
}

// Rebuilds a delta. Besides the entries' own overrides, a row may give the
// uncompressed table or stream (rawTable, rawStream), their frames
// (compressedTable, compressedStream), the header's count, version,
// tableLength, streamLength and keptDigest, and bytes after the payloads.
function serializeDelta(d) {
  const { entries, version = 3, trailer = Buffer.alloc(0) } = d;
  const table = d.compressedTable ?? compress(d.rawTable ?? deltaTable(entries));
  const rawStream = d.rawStream ?? deltaStream(entries);
  const stream = d.compressedStream ?? (rawStream.length > 0 ? compress(rawStream) : Buffer.alloc(0));
  const header = Buffer.alloc(HEADER_SIZE);
  header.write('CRVDELTA', 0, 'latin1');
  header.writeUInt32LE(version, 8);
  header.writeUInt32LE(d.count ?? entries.length, 12);
  header.writeBigUInt64LE(BigInt(d.tableLength ?? table.length), 16);
  header.writeBigUInt64LE(BigInt(d.streamLength ?? stream.length), 24);
  (d.keptDigest ?? crypto.createHash('sha256').digest()).copy(header, 32);
  return Buffer.concat([header, table, stream, ...entries.map((e) => e.payload), trailer]);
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
  snapshot, parseDelta, serializeDelta, deltaTable, deltaStream, compress, decompress, keptDigest, installedFile, entry,
  writePrivate, toolEnvironment,
};
