'use strict';
// Third-party vectors first: executables that ld64.lld signed by itself
// (not our fixture signer) must verify, and one flipped byte in any of
// their code pages must fail them. A misunderstanding shared by our signer
// and our verifier cannot hide here. Checked through corvantis-codesign.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { codesignPath } = require('../../../scripts/lib/native');
const { scratchFor } = require('../../../scripts/lib/scratch.js');
const { link, lipo } = require('../fixtures/bundle-builder');
const { slices, slice } = require('../fixtures/signature-edits');

const LINKER_SIGNED_ADHOC = 0x20002;

function verify(file, ...options) {
  const run = spawnSync(codesignPath, ['verify', ...options, file], { encoding: 'utf8' });
  assert.ok(run.status === 0 || run.status === 1, `${run.status} ${run.stderr}`);
  return { valid: run.status === 0, result: JSON.parse(run.stdout) };
}

function temporary(t) {
  return scratchFor(t, { prefix: 'linker-signed-' });
}

// The slot-0 code directory of a slice: its flags, page size and limit.
function codeDirectory(bytes, arch) {
  const { signature } = slice(bytes, arch);
  const count = bytes.readUInt32BE(signature + 8);
  for (let i = 0; i < count; i++) {
    if (bytes.readUInt32BE(signature + 12 + i * 8) !== 0) continue;
    const at = signature + bytes.readUInt32BE(signature + 16 + i * 8);
    return {
      at,
      flags: bytes.readUInt32BE(at + 12),
      pageSize: 2 ** bytes.readUInt8(at + 39),
      limit: bytes.readUInt32BE(at + 32),
      hashOffset: bytes.readUInt32BE(at + 16),
    };
  }
  throw new Error('no code directory');
}

function flipped(dir, file, at, tag) {
  const bytes = fs.readFileSync(file);
  bytes[at] ^= 0x80;
  const out = path.join(dir, `${path.basename(file)}.${tag}`);
  fs.writeFileSync(out, bytes);
  return out;
}

test('executables signed by ld64.lld verify; a flipped byte in any code page fails them', (t) => {
  const dir = temporary(t);
  const arm64 = link(dir, 'arm64', path.join(dir, 'tool-arm64'));
  const x86 = link(dir, 'x86_64', path.join(dir, 'tool-x86_64'));
  const universal = lipo([arm64, x86], path.join(dir, 'tool-universal'));
  for (const file of [arm64, x86, universal]) {
    const bytes = fs.readFileSync(file);
    const identifier = path.basename(file === universal ? arm64 : file);
    const { valid, result } = verify(file);
    assert.ok(valid, `${file}: ${JSON.stringify(result)}`);
    assert.equal(result.identifier, identifier);
    // The linker names each slice after its own output file, and a
    // requirement must hold for every slice.
    const names = file === universal ? [arm64, x86].map((f) => path.basename(f)) : [identifier];
    const requirement = names.map((n) => `identifier "${n}"`).join(' or ');
    assert.ok(verify(file, '--requirement', requirement).valid);
    assert.ok(!verify(file, '--requirement', `identifier "${identifier}x"`).valid);
    if (file === universal) assert.ok(!verify(file, '--requirement', `identifier "${identifier}"`).valid);
    for (const s of slices(bytes)) {
      const cd = codeDirectory(bytes, s.arch);
      // The linker's own signature, not one our tools wrote.
      assert.equal(cd.flags & LINKER_SIGNED_ADHOC, LINKER_SIGNED_ADHOC);
      assert.ok(verify(file, '--arch', s.arch).valid);
      for (let page = 0; page * cd.pageSize < cd.limit; page++) {
        const end = Math.min(cd.limit, (page + 1) * cd.pageSize);
        for (const at of [page * cd.pageSize, end - 1]) {
          const damaged = flipped(dir, file, s.offset + at, `${s.arch}-${at}`);
          assert.ok(!verify(damaged).valid, `${path.basename(file)} ${s.arch} byte ${at} of page ${page}`);
          fs.rmSync(damaged);
        }
      }
      const hashSlot = flipped(dir, file, cd.at + cd.hashOffset + 3, `${s.arch}-slot`);
      assert.ok(!verify(hashSlot).valid, `${path.basename(file)} ${s.arch} page hash`);
    }
  }
});

test('universal file structure faults are refused', (t) => {
  const dir = temporary(t);
  const universal = lipo([link(dir, 'arm64', path.join(dir, 'a')), link(dir, 'x86_64', path.join(dir, 'x'))],
    path.join(dir, 'u'));
  const bytes = fs.readFileSync(universal);
  const [first] = slices(bytes).sort((a, b) => a.offset - b.offset);
  const cases = [
    { name: 'a byte after the last slice', change: (b) => Buffer.concat([b, Buffer.alloc(1)]) },
    { name: 'the file cut short', change: (b) => b.subarray(0, b.length - 1) },
    { name: 'a non-zero byte in the gap before a slice', change: (b) => { b[first.offset - 1] = 1; return b; } },
    { name: 'a slice header naming another CPU than the fat table', change: (b) => { b.writeUInt32LE(0x01000012, first.offset + 4); return b; } },
    { name: 'two slices at one offset', change: (b) => { b.writeUInt32BE(b.readUInt32BE(8 + 8), 28 + 8); return b; } },
  ];
  for (const c of cases) {
    const file = path.join(dir, c.name.replace(/\W+/g, '-'));
    fs.writeFileSync(file, c.change(Buffer.from(bytes)));
    assert.ok(!verify(file).valid, c.name);
  }
  assert.ok(verify(universal).valid);
});
