'use strict';
// installStagedUpdate, what the application calls at quit, on a staged
// signed bundle of about 300 MB in about 5000 files over an installed one
// of the same size: the lease, the identity checks, the verification of the
// staged tree again (on every core), the record, the swap and the removal
// of the old tree. Beside it, one `openssl dgst -sha256` pass over the
// staged bundle's files; the target is at most 0.5 of it, so that quitting
// after an update costs less than hashing the update once. Each round
// installs the old version, stages the new one with stageUpdate from its
// archive (untimed), then times the install at quit alone. A few more
// rounds, printed beside it, first end the library's tree worker, as in an
// application that staged the update in an earlier run than the one that
// quits.
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const { execFileSync } = require('node:child_process');
const { buildDir } = require('../scripts/lib/native.js');
const corvantis = require('../lib/index.js');
const { REQUIREMENT, largeBundle, regularFiles, median, timeOpenssl } = require('./lib/large-bundle');
const { reportRatio } = require('./lib/report');
const { closeTreeWorkers } = require('../lib/tree.js');

const ROUNDS = 5;
const RESTARTED_ROUNDS = 3;
const OLD_VERSION = '1.2.3';
const NEW_VERSION = '1.2.4';
const ARCHITECTURE = 'arm64';
const TARGET = 0.5;

// The archive is a few MB: the files compress to almost nothing.
function sha256Of(file) {
  return crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
}

// The two versions and the new one's archive, built once into the build
// directory.
function fixtures() {
  const home = path.join(buildDir, 'bench', 'install_at_quit');
  const oldApp = largeBundle(path.join(home, 'old'), OLD_VERSION);
  const newApp = largeBundle(path.join(home, 'new'), NEW_VERSION);
  const archive = path.join(home, 'new.zip');
  if (!fs.existsSync(archive) || fs.statSync(archive).mtimeMs < fs.statSync(newApp).mtimeMs) {
    fs.rmSync(archive, { force: true });
    execFileSync('zip', ['-q', '-r', '-1', '-y', '-X', archive, 'Corvantis.app'], { cwd: path.dirname(newApp) });
  }
  fs.chmodSync(archive, 0o600);
  return { home, oldApp, newApp, archive: { path: archive, size: fs.statSync(archive).size, sha256: sha256Of(archive) } };
}

async function round(fixture, index, restarted) {
  const sandbox = path.join(fixture.home, `round-${index}`);
  fs.rmSync(sandbox, { recursive: true, force: true });
  fs.mkdirSync(path.join(sandbox, 'Applications'), { recursive: true });
  const place = {
    bundlePath: path.join(sandbox, 'Applications', 'Corvantis.app'), stagingPath: path.join(sandbox, 'Staging'),
    requirement: REQUIREMENT, version: NEW_VERSION, architecture: ARCHITECTURE,
  };
  execFileSync('cp', ['-a', fixture.oldApp, place.bundlePath]);
  await corvantis.stageUpdate({
    ...place, archivePath: fixture.archive.path, archiveSha256: fixture.archive.sha256, archiveSize: fixture.archive.size,
  });
  if (restarted) await closeTreeWorkers();
  const steps = {};
  let last = process.hrtime.bigint();
  const onProgress = (event) => {
    const now = process.hrtime.bigint();
    if (event.done) steps[event.name] = Number(now - last) / 1e6;
    else if (event.bytes === undefined) last = now;
  };
  const start = process.hrtime.bigint();
  const update = await corvantis.installStagedUpdate(place, { onProgress });
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  update.release();
  fs.rmSync(sandbox, { recursive: true, force: true });
  return { ms, steps };
}

async function main() {
  const fixture = fixtures();
  const files = regularFiles(fixture.newApp);
  const bytes = files.reduce((sum, file) => sum + fs.statSync(file).size, 0);
  console.log(`fixture: ${files.length} files, ${(bytes / 1e6).toFixed(0)} MB staged over the same installed`);
  timeOpenssl(files);
  const atQuit = [];
  const openssl = [];
  for (let i = 0; i < ROUNDS; i++) {
    atQuit.push(await round(fixture, i));
    openssl.push(timeOpenssl(files));
  }
  const restarted = [];
  for (let i = 0; i < RESTARTED_ROUNDS; i++) restarted.push(await round(fixture, ROUNDS + i, true));
  const q = median(atQuit.map((r) => r.ms));
  const o = median(openssl);
  const steps = (rounds) => Object.keys(rounds[0].steps)
    .map((name) => `${name} ${median(rounds.map((r) => r.steps[name])).toFixed(1)}`).join(', ');
  console.log(`installStagedUpdate median: ${q.toFixed(1)} ms (steps, ms: ${steps(atQuit)})`);
  console.log(`installStagedUpdate after a restart since staging, median: ${median(restarted.map((r) => r.ms)).toFixed(1)} ms ` +
    `(steps, ms: ${steps(restarted)})`);
  console.log(`openssl dgst -sha256 median: ${o.toFixed(1)} ms`);
  reportRatio('installStagedUpdate / openssl dgst -sha256', q / o, TARGET);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
