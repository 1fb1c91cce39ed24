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
const HEADER_SIZE = 64;
const VERSION = 3;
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
// every kept file in entry order, its path, a zero byte, the path it is
// taken from (its source, or its own), a zero byte and the SHA-256 of the
// installed file there. fileOf(entryPath, sourcePath) names the file to
// hash instead, for an entry whose file the bundle lacks.
function keptDigest({ entries }, installedApp, fileOf = (entryPath, sourcePath) => installedFile(installedApp, sourcePath)) {
  const hash = crypto.createHash('sha256');
  for (const e of entries.filter((x) => x.method === METHOD.keep)) {
    const source = e.source || e.path;
    hash.update(Buffer.from(e.path, 'latin1')).update(Buffer.alloc(1));
    hash.update(Buffer.from(source, 'latin1')).update(Buffer.alloc(1));
    hash.update(crypto.createHash('sha256').update(fs.readFileSync(fileOf(e.path, source))).digest());
  }
  return hash.digest();
}

/* The table in columns, a block of entries at a time. */

const COLUMNS = [
  'types', 'methods', 'modes', 'hashRangeCounts', 'sharedLengths', 'suffixLengths', 'suffixes', 'sizes',
  'payloadLengths', 'digests', 'oldDigests', 'linkTargets', 'hashRanges', 'sources', 'sourcePaths',
];
const BLOCK_ENTRIES = 4096;
const BLOCK_BYTES = 1 << 20;
const ZERO_DIGEST = Buffer.alloc(32);
const carriesDigest = (e) => e.type === TYPE.file && e.method !== METHOD.keep;
const carriesOldDigest = (e) => carriesDigest(e) && e.method !== METHOD.compressed;
const carriesSource = (e) => e.type === TYPE.file && e.method !== METHOD.compressed;

function putNumber(parts, value) {
  let v = BigInt(value);
  const bytes = [];
  do {
    let byte = Number(v & 0x7fn);
    v >>= 7n;
    if (v !== 0n) byte |= 0x80;
    bytes.push(byte);
  } while (v !== 0n);
  parts.push(Buffer.from(bytes));
}

function sharedLength(previous, name) {
  let n = 0;
  while (n < previous.length && n < name.length && previous[n] === name[n]) n++;
  return n;
}

// One front-coded path: its shared and suffix lengths into their columns,
// the suffix into a third. pathLength overrides the length announced.
function putPath(shared, suffix, bytes, state, key, name, pathLength) {
  const n = sharedLength(state[key], name);
  putNumber(shared, n);
  putNumber(suffix, (pathLength ?? name.length) - n);
  bytes.push(name.subarray(n));
  state[key] = name;
}

function newBlock() {
  return { count: 0, reserved: 0, size: 0, sources: 0, columns: Object.fromEntries(COLUMNS.map((c) => [c, []])) };
}

function blockBytes(block) {
  const columns = COLUMNS.map((c) => Buffer.concat(block.columns[c]));
  const header = Buffer.alloc(8 + 4 * COLUMNS.length);
  header.writeUInt32LE(block.count, 0);
  header.writeUInt32LE(block.reserved, 4);
  columns.forEach((column, i) => header.writeUInt32LE(column.length, 8 + 4 * i));
  return Buffer.concat([header, ...columns]);
}

function addToBlock(block, e, state) {
  const c = block.columns;
  const name = Buffer.from(e.path, 'latin1');
  const target = Buffer.from(e.target || '', 'latin1');
  const mode = Buffer.alloc(2);
  mode.writeUInt16LE(e.mode);
  c.types.push(Buffer.from([e.type]));
  c.methods.push(Buffer.from([e.method]));
  c.modes.push(mode);
  c.hashRangeCounts.push(Buffer.from([e.hashRanges.length / HASH_RANGE_SIZE]));
  putPath(c.sharedLengths, c.suffixLengths, c.suffixes, state, 'path', name, e.pathLength);
  putNumber(c.sizes, e.size ?? (e.type === TYPE.link ? target.length : (e.content || Buffer.alloc(0)).length));
  putNumber(c.payloadLengths, e.payloadLength ?? e.payload.length);
  // A digest the entry does not use is written only when it is not zero:
  // the column is then longer than its entries.
  if (carriesDigest(e) || !e.digest.equals(ZERO_DIGEST)) c.digests.push(e.digest);
  if (carriesOldDigest(e) || !e.oldDigest.equals(ZERO_DIGEST)) c.oldDigests.push(e.oldDigest);
  if (e.type === TYPE.link) c.linkTargets.push(target);
  c.hashRanges.push(e.hashRanges);
  if (carriesSource(e)) {
    if (e.source) {
      block.sources++;
      putPath(c.sourcePaths, c.sourcePaths, c.sourcePaths, state, 'source', Buffer.from(e.source, 'latin1'));
    }
    putNumber(c.sources, e.sourceIndex ?? (e.source ? block.sources : 0));
  }
  if (e.reserved) block.reserved = e.reserved;
  block.count++;
  block.size += name.length + target.length + e.hashRanges.length + 2 * 32 + 64 + (e.source ? e.source.length : 0);
}

// The uncompressed table. An entry may override pathLength, payloadLength
// and size, name its source by sourceIndex, and set its block's reserved
// word with reserved; the hash range count is that of its hashRanges.
function deltaTable(entries) {
  const blocks = [];
  const state = { path: Buffer.alloc(0), source: Buffer.alloc(0) };
  let block = newBlock();
  for (const e of entries) {
    if (block.count === BLOCK_ENTRIES || block.size > BLOCK_BYTES - 8192) {
      blocks.push(blockBytes(block));
      block = newBlock();
      state.source = Buffer.alloc(0);
    }
    addToBlock(block, e, state);
  }
  if (block.count > 0) blocks.push(blockBytes(block));
  return Buffer.concat(blocks);
}

// A LEB128 number or a front-coded path from a column being read.
function takeNumber(column) {
  let value = 0n;
  for (let shift = 0n; ; shift += 7n) {
    assert(column.at < column.bytes.length, 'column cut short');
    const byte = column.bytes[column.at++];
    value |= BigInt(byte & 0x7f) << shift;
    if ((byte & 0x80) === 0) return value;
  }
}

function take(column, length) {
  assert(column.at + length <= column.bytes.length, 'column cut short');
  column.at += length;
  return Buffer.from(column.bytes.subarray(column.at - length, column.at));
}

function takePath(shared, suffix, bytes, previous) {
  const n = Number(takeNumber(shared));
  return Buffer.concat([previous.subarray(0, n), take(bytes, Number(takeNumber(suffix)))]);
}

function readBlock(table, offset, state, entries) {
  const count = table.readUInt32LE(offset);
  let at = offset + 8 + 4 * COLUMNS.length;
  const c = {};
  COLUMNS.forEach((name, i) => {
    const length = table.readUInt32LE(offset + 8 + 4 * i);
    c[name] = { bytes: table.subarray(at, at + length), at: 0 };
    at += length;
  });
  const sources = [];
  let previousSource = Buffer.alloc(0);
  while (c.sourcePaths.at < c.sourcePaths.bytes.length) {
    previousSource = takePath(c.sourcePaths, c.sourcePaths, c.sourcePaths, previousSource);
    sources.push(previousSource.toString('latin1'));
  }
  for (let i = 0; i < count; i++) {
    const e = {
      type: take(c.types, 1)[0], method: take(c.methods, 1)[0], mode: take(c.modes, 2).readUInt16LE(0),
      hashRangeCount: take(c.hashRangeCounts, 1)[0],
    };
    state.path = takePath(c.sharedLengths, c.suffixLengths, c.suffixes, state.path);
    e.path = state.path.toString('latin1');
    e.size = takeNumber(c.sizes);
    e.payloadLength = Number(takeNumber(c.payloadLengths));
    e.digest = carriesDigest(e) ? take(c.digests, 32) : Buffer.alloc(32);
    e.oldDigest = carriesOldDigest(e) ? take(c.oldDigests, 32) : Buffer.alloc(32);
    e.target = e.type === TYPE.link ? take(c.linkTargets, Number(e.size)).toString('latin1') : '';
    e.hashRanges = take(c.hashRanges, HASH_RANGE_SIZE * e.hashRangeCount);
    const index = carriesSource(e) ? Number(takeNumber(c.sources)) : 0;
    e.source = index > 0 ? sources[index - 1] : '';
    entries.push(e);
  }
  assert(COLUMNS.every((name) => c[name].at === c[name].bytes.length), 'bytes after the last entry of a column');
  return at;
}

function readTable(table, count) {
  const entries = [];
  const state = { path: Buffer.alloc(0) };
  let offset = 0;
  while (entries.length < count) offset = readBlock(table, offset, state, entries);
  assert(offset === table.length, 'bytes after the last block of the table');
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

// The bytes of the compressed entries, uncompressed.
function deltaStream(entries) {
  return Buffer.concat(entries.filter((e) => e.method === METHOD.compressed).map((e) => e.content || Buffer.alloc(0)));
}

// Rebuilds a delta. Besides the entries' own overrides, a row may give the
// uncompressed table or stream (rawTable, rawStream), their frames
// (compressedTable, compressedStream), the header's count, version,
// tableLength, streamLength and keptDigest, and bytes after the payloads.
function serializeDelta(d) {
  const { entries, version = VERSION, trailer = Buffer.alloc(0) } = d;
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
    type, method: METHOD.none, mode: type === TYPE.link ? 0 : 0o755, path: entryPath, target: '', source: '',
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
  deltaPath, VERSION, APPLY_USAGE, CREATE_USAGE, APPLY_FAILED, CREATE_FAILED, TYPE, METHOD,
  scratch, writeTree, makeStaging, noise, sha256, run, create, createDelta, applyArguments, apply, startApply,
  snapshot, parseDelta, serializeDelta, deltaTable, deltaStream, compress, decompress, keptDigest, installedFile, entry,
  writePrivate, toolEnvironment,
};
