'use strict';
// A patch of an executable copies long stretches in order, but between
// them a few bytes at a time from all over the installed file. apply keeps
// recently read pieces of that file at hand; whatever it keeps, the bytes
// a record copies must be the installed file's bytes at the record's
// offset, whichever place was read before it.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const {
  scratch, writeTree, makeStaging, createDelta, apply, parseDelta, serializeDelta, compress, writePrivate, noise, METHOD,
} = require('./fixtures.js');

const APP = 'Corvantis.app';
const EXECUTABLE = 'Contents/MacOS/Corvantis';
const MIB = 1 << 20;
// Larger than anything apply keeps of one file at hand, so that places far
// apart compete for the same room.
const OLD_SIZE = 9 * MIB + 12345;
const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest();

// [old offset, length] of each record's copy, in order. Each row of the
// table names what the reads test.
const READS = [
  [100, 40], // the start
  [4 * MIB + 100, 40], // 4 MiB further: where a small cache of 4 MiB would put the first again
  [100 + 7, 33], // the first place again, after the other
  [8 * MIB + 100, 40], // 8 MiB further
  [4 * MIB + 120, 50], // back to the second, overlapping what was read there
  [16384 - 13, 40], // across a boundary of 16 KiB
  [4096 - 5, 10], // across a page
  [65536 - 1, 2], // across 64 KiB
  [2 * MIB - 20, 40], // across 2 MiB
  [OLD_SIZE - 7, 7], // the last bytes of the file
  [OLD_SIZE - 20000, 20000], // a long read near the end
  [3 * MIB + 5, 3000], // a few KiB in the middle
  [100, 40], // the start once more
  [OLD_SIZE - 1, 1], // the very last byte
];
// Bytes taken from the extra stream at the end: the patcher allows one
// record per 64 bytes of the new file.
const EXTRA = 4096;

function scatteredPatch(old) {
  const records = [];
  let cursor = 0;
  for (const [offset, length] of READS) {
    const record = Buffer.alloc(24);
    record.writeBigInt64LE(BigInt(offset - cursor), 0);
    record.writeBigUInt64LE(BigInt(length), 8);
    records.push(record);
    cursor = offset + length;
  }
  const last = Buffer.alloc(24);
  last.writeBigUInt64LE(BigInt(EXTRA), 16);
  records.push(last);
  const copied = READS.reduce((sum, [, length]) => sum + length, 0);
  const extra = noise(EXTRA, 'extra');
  // A difference of zeros: each copy is the installed bytes as they are.
  const streams = [Buffer.concat(records), Buffer.alloc(copied), extra].map((b) => compress(b));
  const header = Buffer.alloc(24);
  streams.forEach((stream, i) => header.writeBigUInt64LE(BigInt(stream.length), 8 * i));
  const expected = Buffer.concat([...READS.map(([offset, length]) => old.subarray(offset, offset + length)), extra]);
  return { payload: Buffer.concat([header, ...streams]), expected };
}

test('a patch that reads the installed file from scattered places rebuilds the file byte for byte', (t) => {
  const dir = scratch(t);
  const old = noise(OLD_SIZE, 'installed executable');
  const oldApp = writeTree(path.join(dir, 'old', APP), { [EXECUTABLE]: old, 'Contents/Info.plist': '<plist/>\n' });
  const newApp = writeTree(path.join(dir, 'new', APP), {
    [EXECUTABLE]: Buffer.concat([old.subarray(0, 1000), Buffer.from('changed')]), 'Contents/Info.plist': '<plist/>\n',
  });
  const parsed = parseDelta(fs.readFileSync(createDelta(oldApp, newApp, path.join(dir, 'made.delta'))));
  const { payload, expected } = scatteredPatch(old);
  const entries = parsed.entries.map((e) => (e.path !== `${APP}/${EXECUTABLE}` ? e : {
    ...e, method: METHOD.patch, size: BigInt(expected.length), payload, digest: sha256(expected), oldDigest: sha256(old),
    hashRanges: Buffer.alloc(0),
  }));
  const delta = writePrivate(path.join(dir, 'update.delta'), serializeDelta({ ...parsed, entries }));
  const staging = makeStaging(dir);

  const result = apply(oldApp, delta, staging);
  assert.equal(result.stderr, '');
  assert.equal(result.status, 0);
  assert.ok(fs.readFileSync(path.join(staging, APP, EXECUTABLE)).equals(expected));
});
