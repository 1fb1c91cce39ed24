'use strict';
// verifyMacBundle on a signed bundle of about 300 MB in about 5000 files,
// beside `openssl dgst -sha256` over the same files (the bytes the check
// must hash). Prints medians, the same check on one CPU (taskset -c 0, in
// a Node process of its own) beside it so the gain shows; the last line is
// the ratio, where at most 0.35 is the target: with the files hashed on
// every core, checking should finish well before one digest of the same
// bytes does.
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { sysbridgePath, buildDir } = require('../scripts/lib/native.js');
const { REQUIREMENT, largeBundle, regularFiles, median, timeOpenssl } = require('./lib/large-bundle');

const sysbridge = require(sysbridgePath);
const { reportRatio } = require('./lib/report');

const ROUNDS = 7;

function fixture() {
  return largeBundle(path.join(buildDir, 'bench', 'verify_bundle'));
}

async function timeVerify(app) {
  const start = process.hrtime.bigint();
  await sysbridge.verifyMacBundle(app, REQUIREMENT, '1.2.3', 'arm64');
  return Number(process.hrtime.bigint() - start) / 1e6;
}

// Medians of verifyMacBundle in a child Node process on one CPU.
function timeVerifyOnOneCpu(app) {
  const out = execFileSync('taskset', ['-c', '0', process.execPath, __filename, '--rounds', String(ROUNDS), app],
    { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] });
  return JSON.parse(out).median;
}

async function childRounds(rounds, app) {
  await timeVerify(app);
  const times = [];
  for (let i = 0; i < rounds; i++) times.push(await timeVerify(app));
  process.stdout.write(JSON.stringify({ median: median(times) }));
}

async function main() {
  const app = fixture();
  const files = regularFiles(app);
  const bytes = files.reduce((sum, f) => sum + fs.statSync(f).size, 0);
  console.log(`fixture: ${files.length} files, ${(bytes / 1e6).toFixed(0)} MB`);
  await timeVerify(app);
  timeOpenssl(files);
  const verify = [];
  const openssl = [];
  for (let i = 0; i < ROUNDS; i++) {
    verify.push(await timeVerify(app));
    openssl.push(timeOpenssl(files));
  }
  const v = median(verify);
  const o = median(openssl);
  const single = timeVerifyOnOneCpu(app);
  console.log(`verifyMacBundle median: ${v.toFixed(1)} ms`);
  console.log(`verifyMacBundle on one CPU median: ${single.toFixed(1)} ms (ratio ${(single / o).toFixed(3)})`);
  console.log(`openssl dgst -sha256 median: ${o.toFixed(1)} ms`);
  reportRatio('verifyMacBundle / openssl dgst -sha256', v / o, 0.35);
}

const run = process.argv[2] === '--rounds' ? childRounds(Number(process.argv[3]), process.argv[4]) : main();
run.catch((error) => {
  console.error(error);
  process.exit(1);
});
