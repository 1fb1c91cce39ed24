'use strict';
// Executables patched with moved references: create takes the method for
// thin arm64 and x86-64 files and universal ones, because it is smaller
// than the plain patch of the same bytes, and apply rebuilds them byte for
// byte. A patch with moved references whose code ranges or frames break
// the format's rules is refused, and one whose ranges are well formed but
// wrong only spoils the rebuilt file, which its digest then refuses.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {
  APPLY_FAILED, METHOD, scratch, writeTree, makeStaging, createDelta, apply, snapshot, parseDelta, serializeDelta,
  compress, decompress, writePrivate, noise,
} = require('./fixtures.js');
const executables = require('./executables.js');

const APP = 'Corvantis.app';
const EXECUTABLE = 'Contents/MacOS/Corvantis';

// The two releases of each kind of executable.
function releases(kind) {
  const first = executables.program(`moved references ${kind}`);
  const { program: second, order } = executables.nextRelease(first);
  const build = (prog, architecture, functionOrder) => executables.thin(prog, architecture, functionOrder);
  if (kind === 'universal') {
    const slices = (prog, functionOrder) => executables.universal(['x86_64', 'arm64'].map((architecture) => (
      { architecture, bytes: build(prog, architecture, functionOrder) })));
    return [slices(first), slices(second, order)];
  }
  return [build(first, kind), build(second, kind, order)];
}

function bundles(dir, [older, newer], name) {
  const tree = (bytes) => ({ 'Contents/Info.plist': '<plist/>\n', [EXECUTABLE]: { data: bytes, mode: 0o755 } });
  return [
    writeTree(path.join(dir, name, 'old', APP), tree(older)),
    writeTree(path.join(dir, name, 'new', APP), tree(newer)),
  ];
}

const executableEntry = (parsed) => parsed.entries.find((e) => e.path === `${APP}/${EXECUTABLE}`);
// The same bytes with the Mach-O magic gone: to create, no executable.
const withoutMagic = (bytes) => { const copy = Buffer.from(bytes); copy.fill(0, 0, 4); return copy; };

test('executables are patched with moved references, smaller, and rebuilt exactly', async (t) => {
  for (const kind of ['arm64', 'x86_64', 'universal']) {
    await t.test(kind, (t) => {
      const dir = scratch(t);
      const pair = releases(kind);
      const [oldApp, newApp] = bundles(dir, pair, 'executable');
      const moved = executableEntry(parseDelta(fs.readFileSync(createDelta(oldApp, newApp, path.join(dir, 'moved.delta')))));
      const [plainOld, plainNew] = bundles(dir, pair.map(withoutMagic), 'plain');
      const plain = executableEntry(parseDelta(fs.readFileSync(createDelta(plainOld, plainNew, path.join(dir, 'plain.delta')))));

      assert.equal(moved.method, METHOD.patchMoved);
      assert.equal(plain.method, METHOD.patch);
      t.diagnostic(`payload ${moved.payload.length} bytes with moved references, ${plain.payload.length} without`);
      assert.ok(moved.payload.length < plain.payload.length * 0.8, `${moved.payload.length} against ${plain.payload.length}`);

      const staging = makeStaging(dir);
      const result = apply(oldApp, path.join(dir, 'moved.delta'), staging);
      assert.equal(result.stderr, '');
      assert.equal(result.status, 0);
      assert.deepEqual(snapshot(path.join(staging, APP)), snapshot(newApp));
    });
  }
});

// The file with more bytes at its end, counted in its __LINKEDIT segment.
function withLinkerData(code, more) {
  const linkedit = code.indexOf(Buffer.from('__LINKEDIT\0', 'latin1'), 32);
  assert.ok(linkedit > 0);
  const file = Buffer.concat([code, more]);
  for (const at of [linkedit + 24, linkedit + 40]) file.writeBigUInt64LE(file.readBigUInt64LE(at) + BigInt(more.length), at);
  return file;
}

test('an executable with bytes past its linker data is not read for code, and is patched plainly', (t) => {
  // A signature covers nothing past __LINKEDIT, so such a file is refused
  // as a Mach-O file, and its references are not predicted either.
  const dir = scratch(t);
  const [first, second] = releases('arm64');
  const cases = [
    { name: 'as linked', older: first, method: METHOD.patchMoved },
    { name: 'with 16 bytes more', older: Buffer.concat([first, Buffer.alloc(16)]), method: METHOD.patch },
    { name: 'with 16 bytes more as linker data', older: withLinkerData(first, Buffer.alloc(16)), method: METHOD.patchMoved },
  ];
  for (const { name, older, method } of cases) {
    const work = path.join(dir, name.replaceAll(' ', '-'));
    const [oldApp, newApp] = bundles(work, [older, second], 'bundle');
    const delta = createDelta(oldApp, newApp, path.join(work, 'update.delta'));
    assert.equal(executableEntry(parseDelta(fs.readFileSync(delta))).method, method, name);
    const staging = makeStaging(work);
    const result = apply(oldApp, delta, staging);
    assert.equal(result.status, 0, result.stderr);
    assert.deepEqual(snapshot(path.join(staging, APP)), snapshot(newApp), name);
  }
});

test('an executable whose references did not follow their targets is patched plainly, and exactly', (t) => {
  // Bytes inserted where the data starts move the data, but the code
  // still names the old places: predicting the moves only costs, so the
  // plain patch is kept, and its difference must be the plain one again.
  // Bytes after the code make the file too large for the prefix road, and
  // edits in them a difference large enough to be compressed again.
  const dir = scratch(t);
  const tail = noise(17 << 20, 'tail');
  const edited = Buffer.from(tail);
  for (let i = 0; i < edited.length; i += 40 + (tail[i] % 64)) edited[i] += 1 + (i % 3);
  const code = releases('arm64')[0];
  const segment = code.indexOf(Buffer.from('__DATA_CONST\0', 'latin1'), 32);
  assert.ok(segment > 0);
  const dataStart = Number(code.readBigUInt64LE(segment + 32));
  // The tail is linker data, so that the older file is read for its code.
  const older = withLinkerData(code, tail);
  const newer = Buffer.concat([code.subarray(0, dataStart), Buffer.alloc(64, 0x5a), code.subarray(dataStart), edited]);
  const [oldApp, newApp] = bundles(dir, [older, newer], 'unfollowed');
  const delta = createDelta(oldApp, newApp, path.join(dir, 'update.delta'));
  assert.equal(executableEntry(parseDelta(fs.readFileSync(delta))).method, METHOD.patch);
  const staging = makeStaging(dir);
  const result = apply(oldApp, delta, staging);
  assert.equal(result.status, 0, result.stderr);
  assert.deepEqual(snapshot(path.join(staging, APP)), snapshot(newApp));
});

// The payload of a patch with moved references in its parts, and back.
const RANGE_SIZE = 40;
function partsOf(payload) {
  const count = payload.readUInt32LE(24);
  const ranges = Array.from({ length: count }, (_, i) => {
    const at = 32 + RANGE_SIZE * i;
    return {
      start: payload.readBigUInt64LE(at), end: payload.readBigUInt64LE(at + 8),
      kind: payload.readUInt32LE(at + 16), reserved: payload.readUInt32LE(at + 20),
      base: payload.readBigUInt64LE(at + 24), strings: payload.readBigUInt64LE(at + 32),
    };
  });
  let at = 32 + RANGE_SIZE * count;
  const frames = [0, 1, 2].map((i) => {
    const length = Number(payload.readBigUInt64LE(8 * i));
    at += length;
    return payload.subarray(at - length, at);
  });
  return { reserved: payload.readUInt32LE(28), ranges, frames };
}

function payloadOf({ count, reserved, ranges, frames, lengths = frames.map((f) => f.length) }) {
  const header = Buffer.alloc(32);
  lengths.forEach((length, i) => header.writeBigUInt64LE(BigInt(length), 8 * i));
  header.writeUInt32LE(count ?? ranges.length, 24);
  header.writeUInt32LE(reserved ?? 0, 28);
  const described = ranges.map((r) => {
    const bytes = Buffer.alloc(RANGE_SIZE);
    bytes.writeBigUInt64LE(BigInt(r.start), 0);
    bytes.writeBigUInt64LE(BigInt(r.end), 8);
    bytes.writeUInt32LE(r.kind, 16);
    bytes.writeUInt32LE(r.reserved ?? 0, 20);
    bytes.writeBigUInt64LE(BigInt(r.base ?? 0), 24);
    bytes.writeBigUInt64LE(BigInt(r.strings ?? 0), 32);
    return bytes;
  });
  return Buffer.concat([header, ...described, ...frames]);
}

const ARM64 = 1;
const X86_64 = 2;
const SYMBOLS = 3;
const POINTERS = 4;
// The code's range and, where a row needs more, ranges in the zeros that
// end the installed file: scanning them changes nothing, so only the rule
// the row breaks can refuse it.
const TAIL = 1024;
const inTail = (oldSize, start, end, kind = ARM64) => ({ start: oldSize - TAIL + start, end: oldSize - TAIL + end, kind });
const refused = [
  { name: 'no code range', change: (p) => ({ ...p, ranges: [] }) },
  {
    name: '65 code ranges',
    change: (p, { oldSize }) => ({ ...p, ranges: [...p.ranges, ...Array.from({ length: 65 - p.ranges.length }, (_, i) => inTail(oldSize, 2 * i, 2 * i + 1))] }),
  },
  { name: 'a count past the ranges that follow', change: (p) => ({ ...p, count: p.ranges.length + 1 }) },
  { name: 'a count with its high word set', change: (p) => ({ ...p, reserved: 1 }) },
  { name: 'a range past the installed file', change: (p, { oldSize }) => ({ ...p, ranges: [...p.ranges, inTail(oldSize, 0, TAIL + 1)] }) },
  { name: 'an empty range', change: (p, { oldSize }) => ({ ...p, ranges: [...p.ranges, inTail(oldSize, 8, 8)] }) },
  { name: 'ranges out of order', change: (p, { oldSize }) => ({ ...p, ranges: [inTail(oldSize, 0, 8), ...p.ranges] }) },
  { name: 'overlapping ranges', change: (p, { oldSize }) => ({ ...p, ranges: [...p.ranges, inTail(oldSize, 0, 16), inTail(oldSize, 8, 24)] }) },
  { name: 'an unknown kind', change: (p, { oldSize }) => ({ ...p, ranges: [...p.ranges, inTail(oldSize, 0, 8, 5)] }) },
  { name: 'code with a base', change: (p, { oldSize }) => ({ ...p, ranges: [...p.ranges, { ...inTail(oldSize, 0, 8), base: 1 }] }) },
  { name: 'pointers with a string table', change: (p, { oldSize }) => ({ ...p, ranges: [...p.ranges, { ...inTail(oldSize, 0, 8, 4), strings: 1 }] }) },
  {
    name: 'a range with its reserved word set',
    change: (p, { oldSize }) => ({ ...p, ranges: [...p.ranges, { ...inTail(oldSize, 0, 8), reserved: 1 }] }),
  },
  { name: 'stream lengths one byte short of the payload', change: (p) => ({ ...p, lengths: [p.frames[0].length - 1, p.frames[1].length, p.frames[2].length] }) },
  {
    // Well formed, but wrong: the data and headers scanned as code, or
    // the code as another architecture's, predict other bytes.
    name: 'the whole installed file as code', change: (p, { oldSize }) => ({ ...p, ranges: [{ start: 0, end: oldSize, kind: ARM64 }] }),
  },
  { name: 'the code as x86-64', change: (p) => ({ ...p, ranges: p.ranges.map((r) => ({ ...r, kind: X86_64 })) }) },
  // A plain patch may have a control frame of 8 MiB window.
  { name: 'a control frame of 8 MiB window', change: (p) => ({ ...p, frames: [compress(decompress(p.frames[0]), ['--zstd=wlog=23']), p.frames[1], p.frames[2]] }) },
];
const applied = [
  { name: 'the patch as made', change: (p) => p },
  {
    name: 'ranges of every kind in the zeros at the end, 64 in all',
    change: (p, { oldSize }) => ({ ...p, ranges: [...p.ranges, ...Array.from({ length: 64 - p.ranges.length }, (_, i) => inTail(oldSize, 16 * i, 16 * i + 16, 1 + (i % 4)))] }),
  },
  { name: 'a control frame of 1 MiB window that names no content size', change: (p) => ({ ...p, frames: [compress(decompress(p.frames[0]), ['--zstd=wlog=20']), p.frames[1], p.frames[2]] }) },
];

test('patches with moved references that break a rule, or predict wrongly, are refused', async (t) => {
  const dir = scratch(t);
  const [oldApp, newApp] = bundles(dir, releases('arm64'), 'base');
  const parsed = parseDelta(fs.readFileSync(createDelta(oldApp, newApp, path.join(dir, 'base.delta'))));
  const oldSize = fs.statSync(path.join(oldApp, EXECUTABLE)).size;
  assert.equal(executableEntry(parsed).method, METHOD.patchMoved);
  const parts = partsOf(executableEntry(parsed).payload);
  // Code, pointers and symbols.
  assert.deepEqual(parts.ranges.map((r) => r.kind), [ARM64, POINTERS, SYMBOLS]);
  assert.ok(fs.readFileSync(path.join(oldApp, EXECUTABLE)).subarray(-TAIL).every((byte) => byte === 0));

  const deltaWith = (work, change) => {
    const entries = parsed.entries.map((e) => (e === executableEntry(parsed) ? { ...e, payload: payloadOf(change(parts, { oldSize })) } : e));
    return writePrivate(path.join(work, 'update.delta'), serializeDelta({ ...parsed, entries }));
  };
  for (const row of applied) {
    await t.test(`applies: ${row.name}`, (t) => {
      const work = scratch(t);
      const staging = makeStaging(work);
      const result = apply(oldApp, deltaWith(work, row.change), staging);
      assert.equal(result.stderr, '');
      assert.equal(result.status, 0);
      assert.deepEqual(snapshot(path.join(staging, APP)), snapshot(newApp));
    });
  }
  for (const row of refused) {
    await t.test(row.name, (t) => {
      const work = scratch(t);
      const staging = makeStaging(work);
      const result = apply(oldApp, deltaWith(work, row.change), staging);
      assert.equal(result.status, 1);
      assert.equal(result.stderr, APPLY_FAILED);
      assert.ok(fs.readdirSync(staging).every((name) => name === APP), fs.readdirSync(staging).join());
    });
  }
});
