'use strict';
// corvantis-release publish of a signed bundle of about 300 MB with two
// previous versions (verify, deterministic archive, two deltas, signed
// feed) beside what a release script would otherwise run one after
// another: `zip -9 -r` of the bundle and the two `corvantis-delta create`.
// Best of two rounds each. The ratio is publish's time over the baseline's;
// the target is at most 0.7.
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const { execFileSync } = require('node:child_process');
const { buildDir, nativeDir } = require('../scripts/lib/native.js');
const { buildApp } = require('../platform/security/fixtures/bundle-builder');
const { reportRatio } = require('./lib/report');

const RELEASE_TOOL = path.join(__dirname, '..', 'lib', 'release', 'corvantis-release.js');
const FIXTURE_VERSION = 'v1';
const VERSIONS = ['1.0.0', '2.0.0', '3.0.0'];
const LARGE_FILES = 8;
const LARGE_SIZE = 16 << 20;
const SMALL_FILES = 3000;
const SMALL_AVERAGE = 56 << 10;
const CHANGED_SHARE = 0.03;
const ROUNDS = 2;

// A seeded generator, so that the versions share what they should.
function generator(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function pools(random) {
  const binary = crypto.randomBytes(32 << 20);
  const words = Array.from({ length: 4000 }, () => Array.from({ length: 2 + Math.floor(random() * 8) },
    () => 'etaoinshrdlucmfwypvbgkjqxz'[Math.floor(random() * 26)]).join(''));
  const text = Buffer.from(Array.from({ length: 6e6 }, () => words[Math.floor(random() * words.length)]).join(' '));
  return { binary, text };
}

function blob(pool, size, random) {
  const parts = [];
  for (let left = size; left > 0;) {
    const start = Math.floor(random() * (pool.length - 1));
    const piece = pool.subarray(start, start + left);
    parts.push(piece);
    left -= piece.length;
  }
  return Buffer.concat(parts, size);
}

// Version 1, then each next version with a few percent of the files changed
// and one large file rewritten in part.
function versionedResources(random) {
  const pool = pools(random);
  const first = { 'Resources/app.txt': 'Corvantis resources\n' };
  for (let i = 0; i < LARGE_FILES; i++) {
    first[`Resources/large/blob${i}.bin`] = Buffer.concat([blob(pool.binary, LARGE_SIZE / 2, random), blob(pool.text, LARGE_SIZE / 2, random)]);
  }
  for (let i = 0; i < SMALL_FILES; i++) {
    const size = Math.floor(random() * 2 * SMALL_AVERAGE) + 1;
    first[`Resources/set${i % 60}/item${i}.${i % 4 === 0 ? 'dat' : 'txt'}`] = blob(i % 4 === 0 ? pool.binary : pool.text, size, random);
  }
  const versions = [first];
  for (let v = 1; v < VERSIONS.length; v++) {
    const next = { ...versions[v - 1] };
    const names = Object.keys(next).filter((name) => name.includes('/set'));
    for (let c = 0; c < names.length * CHANGED_SHARE; c++) {
      const name = names[Math.floor(random() * names.length)];
      const at = Math.floor(random() * next[name].length);
      next[name] = Buffer.concat([next[name].subarray(0, at), blob(pool.text, 200, random), next[name].subarray(at)]);
    }
    const large = `Resources/large/blob${v}.bin`;
    const changed = Buffer.from(next[large]);
    blob(pool.binary, 1 << 20, random).copy(changed, LARGE_SIZE / 3);
    next[large] = changed;
    versions.push(next);
  }
  return versions;
}

function fixture() {
  const dir = path.join(buildDir, 'bench', 'release_publish');
  const marker = path.join(dir, FIXTURE_VERSION);
  const apps = VERSIONS.map((version) => path.join(dir, version, 'Corvantis.app'));
  if (!fs.existsSync(marker)) {
    fs.rmSync(dir, { recursive: true, force: true });
    const resources = versionedResources(generator(20261217));
    VERSIONS.forEach((version, at) => {
      fs.mkdirSync(path.join(dir, version), { recursive: true });
      buildApp(path.join(dir, version), { version, resources: resources[at] });
    });
    fs.writeFileSync(marker, '');
  }
  return { dir, apps };
}

function timed(action) {
  const start = process.hrtime.bigint();
  action();
  return Number(process.hrtime.bigint() - start) / 1e9;
}

function baseline(dir, apps) {
  const out = path.join(dir, 'baseline');
  fs.rmSync(out, { recursive: true, force: true });
  fs.mkdirSync(out);
  const seconds = timed(() => {
    execFileSync('zip', ['-9', '-r', '-y', '-q', path.join(out, 'Corvantis.zip'), 'Corvantis.app'], { cwd: path.dirname(apps[2]) });
    for (const previous of apps.slice(0, 2)) {
      execFileSync(path.join(nativeDir, 'corvantis-delta'), ['create', previous, apps[2], path.join(out, `${path.basename(path.dirname(previous))}.delta`)]);
    }
  });
  const bytes = fs.readdirSync(out).map((name) => [name, fs.statSync(path.join(out, name)).size]);
  fs.rmSync(out, { recursive: true, force: true });
  return { seconds, bytes };
}

function publish(dir, apps, keyFile) {
  const out = path.join(dir, 'publish');
  fs.rmSync(out, { recursive: true, force: true });
  const seconds = timed(() => execFileSync(process.execPath, [RELEASE_TOOL, 'publish', '--key', keyFile, '--app', apps[2],
    '--version', VERSIONS[2], '--out', out, '--previous', apps[0], '--previous', apps[1]], { stdio: ['ignore', 'ignore', 'pipe'] }));
  const bytes = [];
  for (const name of fs.readdirSync(out, { recursive: true })) {
    const status = fs.statSync(path.join(out, name));
    if (status.isFile()) bytes.push([name, status.size]);
  }
  fs.rmSync(out, { recursive: true, force: true });
  return { seconds, bytes };
}

function main() {
  const { dir, apps } = fixture();
  const keyFile = path.join(dir, 'release.key');
  fs.rmSync(keyFile, { force: true });
  execFileSync(process.execPath, [RELEASE_TOOL, 'keygen', keyFile], { stdio: 'ignore' });
  const ours = [];
  const theirs = [];
  for (let round = 0; round < ROUNDS; round++) {
    theirs.push(baseline(dir, apps));
    ours.push(publish(dir, apps, keyFile));
  }
  const best = (runs) => runs.reduce((a, b) => (a.seconds <= b.seconds ? a : b));
  const show = (runs) => best(runs).bytes.map(([name, size]) => `${name} ${(size / 1048576).toFixed(1)} MiB`).join(', ');
  console.log(`zip -9 -r + 2 × corvantis-delta create: ${best(theirs).seconds.toFixed(2)} s (${show(theirs)})`);
  console.log(`corvantis-release publish:              ${best(ours).seconds.toFixed(2)} s (${show(ours)})`);
  fs.rmSync(keyFile, { force: true });
  reportRatio('release publish time / (zip -9 -r + two delta create)', best(ours).seconds / best(theirs).seconds, 0.7);
}

main();
