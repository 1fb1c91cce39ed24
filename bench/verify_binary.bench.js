'use strict';
// corvantis-codesign verify on big single Mach-O files, beside one
// `openssl dgst -sha256` of the same file: a 180 MB arm64 executable with
// one SHA-256 code directory, and a 47 MB x86_64 one with SHA-1 and SHA-256
// code directories. Page hashes are spread over the hashing threads; the
// same check on one CPU (taskset -c 0) is printed beside it so the gain
// shows. Medians of several rounds; the ratios come last.
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { codesignPath, buildDir } = require('../scripts/lib/native.js');
const { link } = require('../platform/security/fixtures/bundle-builder');
const { signThin } = require('../platform/security/fixtures/macho-signer');
const { reportRatio } = require('./lib/report');

const ROUNDS = 5;
const TARGET = 0.5;
const FIXTURE_VERSION = 'v1';
const BINARIES = [
  { name: 'arm64-180MB-sha256', arch: 'arm64', dataSize: 180e6, hashTypes: [2] },
  { name: 'x86_64-47MB-sha1-sha256', arch: 'x86_64', dataSize: 47e6, hashTypes: [1, 2] },
];

// Built once and kept in the build directory; rebuilt when the recipe changes.
function fixtures() {
  const dir = path.join(buildDir, 'bench', 'verify_binary');
  const marker = path.join(dir, FIXTURE_VERSION);
  if (!fs.existsSync(marker)) {
    fs.rmSync(dir, { recursive: true, force: true });
    fs.mkdirSync(dir, { recursive: true });
    for (const binary of BINARIES) {
      const linked = link(dir, binary.arch, path.join(dir, `${binary.name}.linked`), { dataSize: binary.dataSize });
      const { bytes } = signThin(fs.readFileSync(linked), { identifier: 'com.corvantis.bench', hashTypes: binary.hashTypes, main: true });
      fs.writeFileSync(path.join(dir, binary.name), bytes);
      fs.rmSync(linked);
    }
    fs.writeFileSync(marker, '');
  }
  return dir;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function timed(command, args) {
  const start = process.hrtime.bigint();
  execFileSync(command, args, { stdio: ['ignore', 'ignore', 'inherit'] });
  return Number(process.hrtime.bigint() - start) / 1e6;
}

function main() {
  const dir = fixtures();
  const ratios = [];
  for (const binary of BINARIES) {
    const file = path.join(dir, binary.name);
    const pooled = [];
    const single = [];
    const openssl = [];
    timed(codesignPath, ['verify', file]);
    for (let i = 0; i < ROUNDS; i++) {
      pooled.push(timed(codesignPath, ['verify', file]));
      single.push(timed('taskset', ['-c', '0', codesignPath, 'verify', file]));
      openssl.push(timed('openssl', ['dgst', '-sha256', file]));
    }
    const o = median(openssl);
    console.log(`${binary.name} (${(fs.statSync(file).size / 1e6).toFixed(0)} MB): verify ${median(pooled).toFixed(1)} ms, ` +
      `verify on one CPU ${median(single).toFixed(1)} ms (ratio ${(median(single) / o).toFixed(3)}), ` +
      `openssl dgst -sha256 ${o.toFixed(1)} ms`);
    ratios.push([binary.name, median(pooled) / o]);
  }
  let met = true;
  for (const [name, ratio] of ratios) met = reportRatio(`verify ${name} / openssl dgst -sha256`, ratio, TARGET) && met;
  return met;
}

main();
