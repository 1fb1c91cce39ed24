'use strict';
// Writes the seed corpus of the delta reader's fuzz target into
// fuzz-corpus/: real deltas that corvantis-delta makes from small bundles,
// one with moved code, a new file, a file kept from another path, a file
// rebuilt from another path and a retargeted link, one from nothing to
// a signed bundle, one whose executable is patched with moved references;
// and each of them again with its table and stream
// uncompressed, the form in which the fuzz target compresses them itself so
// that mutations reach the records. Run it again after a build, only when a
// seed should change (say, with the format):
//   node tools/delta/test/fuzz-corpus.js --write
// Without --write it does nothing, so that a test runner pointed at this
// folder does not rewrite the committed seeds.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const {
  writeTree, createDelta, toolEnvironment, parseDelta, deltaTable, deltaStream,
} = require('./fixtures');
const executables = require('./executables');

// The delta with the header's table and stream lengths counting the
// uncompressed bytes that stand in place of the frames.
function uncompressedForm(bytes) {
  const parsed = parseDelta(bytes);
  const table = deltaTable(parsed.entries);
  const stream = deltaStream(parsed.entries);
  const header = Buffer.from(bytes.subarray(0, 64));
  header.writeBigUInt64LE(BigInt(table.length), 16);
  header.writeBigUInt64LE(BigInt(stream.length), 24);
  return Buffer.concat([header, table, stream, ...parsed.entries.map((e) => e.payload), parsed.trailer]);
}

function seed(name, make) {
  const file = path.join(corpus, name);
  fs.rmSync(file, { force: true });
  make(file);
  fs.writeFileSync(path.join(corpus, `${name}-uncompressed`), uncompressedForm(fs.readFileSync(file)));
}

if (process.argv[2] !== '--write') {
  console.log('fuzz-corpus.js: pass --write to rewrite the seeds in fuzz-corpus/');
  process.exit(0);
}

const corpus = path.join(__dirname, 'fuzz-corpus');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'delta-fuzz-corpus-'));
try {
  fs.mkdirSync(corpus, { recursive: true });
  const code = Buffer.alloc(20000);
  for (let i = 0; i < code.length; i++) code[i] = (i * 131) & 0xff;
  const moved = Buffer.concat([Buffer.from('inserted'), code]);
  const text = Buffer.from('resource text '.repeat(40));
  const a = writeTree(path.join(work, 'a/Corvantis.app'), {
    'Contents/MacOS/Corvantis': code, 'Contents/Info.plist': '<plist/>', 'Contents/l': { link: 'Info.plist' },
    'Contents/old/kept.txt': text, 'Contents/old/edited.bin': code.subarray(0, 9000),
  });
  const b = writeTree(path.join(work, 'b/Corvantis.app'), {
    'Contents/MacOS/Corvantis': moved, 'Contents/Info.plist': '<plist/>', 'Contents/new.txt': 'new',
    'Contents/l': { link: 'new.txt' },
    'Contents/renamed/kept.txt': text, 'Contents/renamed/edited.bin': Buffer.concat([code.subarray(0, 9000), Buffer.from('tail')]),
  });
  seed('small', (file) => createDelta(a, b, file));
  execFileSync('node', [path.join(__dirname, '../../../platform/security/fixtures/build-fixture.js'),
    path.join(work, 'signed')], { env: toolEnvironment(), stdio: 'ignore' });
  const empty = path.join(work, 'empty/Corvantis.app');
  fs.mkdirSync(path.join(empty, 'Contents'), { recursive: true });
  seed('signed', (file) => createDelta(empty, path.join(work, 'signed/Corvantis.app'), file));
  // Small enough that the target's installed file (8 KiB) holds its code
  // ranges, so that mutations reach the prediction.
  const first = executables.program('fuzz', { functions: 20, objects: 6 });
  const { program: second, order } = executables.nextRelease(first);
  const executable = (bytes) => ({ 'Contents/MacOS/Corvantis': { data: bytes, mode: 0o755 } });
  const small = { page: 512 };
  seed('moved-references', (file) => createDelta(
    writeTree(path.join(work, 'c/Corvantis.app'), executable(executables.thin(first, 'arm64', undefined, small))),
    writeTree(path.join(work, 'd/Corvantis.app'), executable(executables.thin(second, 'arm64', order, small))), file));
} finally {
  fs.rmSync(work, { recursive: true, force: true });
}
