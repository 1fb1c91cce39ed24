'use strict';
// downloadUpdate's transfer (HTTPS from nginx on loopback, each byte hashed
// with SHA-256 and written to a private file as it arrives) beside
// `curl -o` of the same file from the same server, which neither hashes nor
// checks a size. Medians of a few runs each, after one untimed run of each
// so both read the file from the page cache, each run after a sync. The ratio is the download's
// time over curl's: at most 1.25, i.e. at least 0.8 times curl's
// throughput.
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const { execFileSync } = require('node:child_process');
const { buildDir } = require('../scripts/lib/native.js');
const { makeCertificates, startNginx } = require('../lib/test/feed-servers.js');
const { downloadFile } = require('../lib/download.js');
const { reportRatio } = require('./lib/report');

const FILE_SIZE = 512 << 20;
const RUNS = 5;

function median(values) {
  return [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
}

// Half incompressible, half text: nothing on the way compresses anyway.
function makeFile(file) {
  const fd = fs.openSync(file, 'w', 0o644);
  const block = Buffer.alloc(1 << 20);
  for (let written = 0; written < FILE_SIZE; written += block.length) {
    if ((written >> 20) % 2 === 0) crypto.randomFillSync(block);
    else block.fill(`Corvantis ${written} `);
    fs.writeSync(fd, block);
  }
  fs.closeSync(fd);
}

function digestOf(file) {
  return execFileSync('sha256sum', [file], { encoding: 'utf8' }).slice(0, 64);
}

// Each run starts with nothing dirty in the page cache, so that neither
// pays for writing back what the other wrote.
function settle() {
  execFileSync('sync');
}

async function timeDownload(file, directory, ca) {
  settle();
  const start = process.hrtime.bigint();
  const result = await downloadFile(file, directory, 'bench', { ca });
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  fs.rmSync(result.path);
  return seconds;
}

function timeCurl(url, caFile, out) {
  settle();
  const start = process.hrtime.bigint();
  execFileSync('curl', ['-sS', '--fail', '--cacert', caFile, '-o', out, url]);
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  fs.rmSync(out);
  return seconds;
}

async function main() {
  const dir = path.join(buildDir, 'bench', 'feed_download');
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(path.join(dir, 'publish'), { recursive: true, mode: 0o755 });
  fs.chmodSync(dir, 0o755);
  const published = path.join(dir, 'publish', 'Corvantis-2.0.0.zip');
  makeFile(published);
  const certificates = makeCertificates(path.join(dir, 'certificates'));
  const server = await startNginx(path.join(dir, 'nginx'), path.join(dir, 'publish'), certificates);
  const downloads = path.join(dir, 'downloads');
  fs.mkdirSync(downloads, { mode: 0o700 });
  try {
    const url = `${server.url}Corvantis-2.0.0.zip`;
    const file = { url, sha256: digestOf(published), size: FILE_SIZE };
    const caFile = path.join(dir, 'certificates', 'ca.pem');
    const curlOut = path.join(dir, 'curl.out');
    await timeDownload(file, downloads, certificates.ca);
    timeCurl(url, caFile, curlOut);
    const ours = [];
    const curl = [];
    for (let run = 0; run < RUNS; run++) {
      ours.push(await timeDownload(file, downloads, certificates.ca));
      curl.push(timeCurl(url, caFile, curlOut));
    }
    console.log(`runs: ours ${ours.map((v) => v.toFixed(2)).join(" ")}; curl ${curl.map((v) => v.toFixed(2)).join(" ")}`);
    const mib = FILE_SIZE / 1048576;
    console.log(`downloadUpdate (hash + private file): median ${median(ours).toFixed(3)} s, ${(mib / median(ours)).toFixed(0)} MiB/s`);
    console.log(`curl -o:                              median ${median(curl).toFixed(3)} s, ${(mib / median(curl)).toFixed(0)} MiB/s`);
    console.log(`throughput: ${(median(curl) / median(ours)).toFixed(3)} × curl's (target ≥ 0.8)`);
    reportRatio('feed download time / curl -o time', median(ours) / median(curl), 1.25);
  } finally {
    await server.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
