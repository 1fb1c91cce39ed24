'use strict';
// What a bundle costs the verifier beyond the bytes it hashes:
// corvantis-codesign verify on a signed bundle of 100,000 small sealed
// files (time and peak RSS, beside `openssl dgst -sha256` opening and
// hashing the same files), and on two hostile inputs that must be refused
// at once: a SuperBlob whose index claims 160,000 entries, and an unsigned
// bundle with a 63 MiB seal. Each is run in a process of its own, whose
// peak RSS the kernel reports (RUSAGE_CHILDREN of a small waiting parent).
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { codesignPath, buildDir } = require('../scripts/lib/native.js');
const { buildApp, link } = require('../platform/security/fixtures/bundle-builder');
const { signThin, blob } = require('../platform/security/fixtures/macho-signer');
const { reportRatio } = require('./lib/report');
const { regularFiles } = require('./lib/files');

const FILE_COUNT = 100000;
const FILES_PER_DIRECTORY = 500;
const PEAK_TARGET_MB = 64;
const INDEX_ENTRIES = 160000;
const SEAL_BYTES = 63 << 20;
const ROUNDS = 3;
const FIXTURE_VERSION = 'v1';

// Runs command in a child of a python parent that reports the child's wall
// time (ms) and peak RSS (KiB) as JSON.
function measured(command, args) {
  const script = 'import json,resource,subprocess,sys,time\n' +
    't=time.monotonic(); r=subprocess.run(sys.argv[1:],stdout=subprocess.DEVNULL)\n' +
    'print(json.dumps({"ms":(time.monotonic()-t)*1000,"kib":resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss,"status":r.returncode}))';
  return JSON.parse(execFileSync('python3', ['-c', script, command, ...args], { encoding: 'utf8' }));
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function manyFiles() {
  const files = { 'Resources/app.txt': 'Corvantis resources\n' };
  for (let i = 0; i < FILE_COUNT; i++) {
    files[`Resources/set${Math.floor(i / FILES_PER_DIRECTORY)}/item${i}.dat`] = `sealed file ${i}\n`.repeat(1 + i % 7);
  }
  return files;
}

// A signed executable whose SuperBlob index is rewritten to claim
// INDEX_ENTRIES entries, every offset zero: refused from its header.
function hostileIndex(dir) {
  const linked = link(dir, 'x86_64', path.join(dir, 'tool.linked'));
  const room = blob(0xfade0b01, Buffer.alloc(INDEX_ENTRIES * 8));
  const { bytes } = signThin(fs.readFileSync(linked), { identifier: 'com.corvantis.bench', main: true,
    extraBlobs: () => [[0x10003, room]] });
  const at = bytes.indexOf(Buffer.from([0xfa, 0xde, 0x0c, 0xc0]));
  bytes.writeUInt32BE(INDEX_ENTRIES, at + 8);
  bytes.fill(0, at + 12, at + 12 + INDEX_ENTRIES * 8);
  fs.writeFileSync(path.join(dir, 'hostile-index'), bytes);
}

// Built once and kept in the build directory; rebuilt when the recipe changes.
function fixtures() {
  const dir = path.join(buildDir, 'bench', 'verify_costs');
  const marker = path.join(dir, FIXTURE_VERSION);
  if (!fs.existsSync(marker)) {
    fs.rmSync(dir, { recursive: true, force: true });
    for (const name of ['many', 'seal']) fs.mkdirSync(path.join(dir, name), { recursive: true });
    buildApp(path.join(dir, 'many'), { archs: ['x86_64'], framework: false, resources: manyFiles() });
    const { app } = buildApp(path.join(dir, 'seal'), { archs: ['x86_64'], framework: false });
    const main = path.join(app, 'Contents', 'MacOS', 'Corvantis');
    fs.rmSync(main);
    link(path.join(dir, 'seal'), 'x86_64', main, { adhoc: false });
    fs.writeFileSync(path.join(app, 'Contents', '_CodeSignature', 'CodeResources'), Buffer.alloc(SEAL_BYTES, 0x20));
    hostileIndex(dir);
    fs.writeFileSync(marker, '');
  }
  return {
    many: path.join(dir, 'many', 'Corvantis.app'),
    seal: path.join(dir, 'seal', 'Corvantis.app'),
    index: path.join(dir, 'hostile-index'),
  };
}

// openssl dgst over every file, in batches that fit a command line.
function timeOpenssl(files) {
  const start = process.hrtime.bigint();
  for (let i = 0; i < files.length; i += 5000) {
    execFileSync('openssl', ['dgst', '-sha256', ...files.slice(i, i + 5000)], { stdio: ['ignore', 'ignore', 'inherit'], maxBuffer: 64 << 20 });
  }
  return Number(process.hrtime.bigint() - start) / 1e6;
}

function rounds(command, args, expectStatus) {
  const runs = [];
  measured(command, args);
  for (let i = 0; i < ROUNDS; i++) {
    const run = measured(command, args);
    if (run.status !== expectStatus) throw new Error(`${args.join(' ')}: exit status ${run.status}`);
    runs.push(run);
  }
  return { ms: median(runs.map((r) => r.ms)), mb: Math.max(...runs.map((r) => r.kib)) / 1024 };
}

function main() {
  const paths = fixtures();
  const files = regularFiles(path.join(paths.many, 'Contents', 'Resources'));
  const many = rounds(codesignPath, ['verify', paths.many], 0);
  timeOpenssl(files);
  const openssl = median(Array.from({ length: ROUNDS }, () => timeOpenssl(files)));
  console.log(`${files.length} sealed files: verify ${many.ms.toFixed(0)} ms, peak RSS ${many.mb.toFixed(1)} MB ` +
    `(target < ${PEAK_TARGET_MB} MB); openssl dgst -sha256 of the same files ${openssl.toFixed(0)} ms`);
  const index = rounds(codesignPath, ['verify', paths.index], 1);
  console.log(`SuperBlob index claiming ${INDEX_ENTRIES} entries: refused in ${index.ms.toFixed(1)} ms, peak RSS ${index.mb.toFixed(1)} MB`);
  const seal = rounds(codesignPath, ['verify', paths.seal], 1);
  console.log(`unsigned bundle with a ${SEAL_BYTES >> 20} MiB seal: refused in ${seal.ms.toFixed(1)} ms, peak RSS ${seal.mb.toFixed(1)} MB`);
  let met = reportRatio(`verify ${FILE_COUNT} sealed files peak RSS / ${PEAK_TARGET_MB} MB`, many.mb / PEAK_TARGET_MB, 1);
  met = reportRatio(`verify ${FILE_COUNT} sealed files / openssl dgst -sha256 of them`, many.ms / openssl, 1) && met;
  return met;
}

main();
