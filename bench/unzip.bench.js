'use strict';
// corvantis-unzip against what it replaces: bsdtar extracting the same
// archive plus two `openssl dgst -sha256` of it (the two authentications).
// The archive is a realistic update, about 300 MB in about 5000 entries:
// frameworks with versioned links, large binaries, many localized
// resources. Then peak resident memory (from /usr/bin/time -v) on that
// archive and on a 2 GiB one, which must stay under 16 MiB whatever the
// archive's size.
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { unzipPath } = require('../scripts/lib/native.js');
const { reportRatio } = require('./lib/report');
const { BUNDLE_POOLS } = require('./lib/bundle-pools');

const RUNS = 5;
const SPEED_TARGET = 1.1;
const RSS_LIMIT_KIB = 16 * 1024;
const HUGE_BYTES = 2 * 1024 * 1024 * 1024;

// Binaries are mostly incompressible, resources mostly text; every file
// takes its own slice of a pool so that no two are alike.
const BUNDLE_WRITER = String.raw`
import os, random, sys, zipfile
out = sys.argv[1]
rng = random.Random(20240506)
binary_pool = os.urandom(48 << 20)
` + BUNDLE_POOLS + String.raw`
date = (2024, 5, 6, 7, 8, 10)

def add(z, name, data=None, mode=0o644, kind=0o100000):
    info = zipfile.ZipInfo(name, date)
    info.create_system = 3
    info.external_attr = (kind | mode) << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    z.writestr(info, data if data is not None else b"")

def directory(z, name):
    add(z, name + "/", mode=0o755, kind=0o040000)

def link(z, name, target):
    add(z, name, target.encode(), mode=0o777, kind=0o120000)

with zipfile.ZipFile(out, "w", compresslevel=6) as z:
    app = "Corvantis.app/Contents"
    for d in ("Corvantis.app", app, app + "/MacOS", app + "/Frameworks", app + "/Resources"):
        directory(z, d)
    add(z, app + "/Info.plist", blob(text_pool, 4000))
    add(z, app + "/MacOS/Corvantis", binary(40 << 20), 0o755)
    for i, size in enumerate((120 << 20, 60 << 20, 30 << 20, 12 << 20, 6 << 20, 3 << 20)):
        name = "Framework%d" % i
        fw = "%s/Frameworks/%s.framework" % (app, name)
        for d in (fw, fw + "/Versions", fw + "/Versions/A", fw + "/Versions/A/Resources"):
            directory(z, d)
        add(z, "%s/Versions/A/%s" % (fw, name), binary(size), 0o755)
        for r in range(40):
            add(z, "%s/Versions/A/Resources/resource%d.pak" % (fw, r), blob(text_pool, rng.randint(2000, 40000)))
        link(z, fw + "/Versions/Current", "A")
        link(z, "%s/%s" % (fw, name), "Versions/Current/" + name)
        link(z, fw + "/Resources", "Versions/Current/Resources")
    for l in range(60):
        lproj = "%s/Resources/locale%02d.lproj" % (app, l)
        directory(z, lproj)
        for s in range(40):
            add(z, "%s/strings%02d.strings" % (lproj, s), blob(text_pool, rng.randint(2000, 30000)))
    assets = app + "/Resources/app"
    directory(z, assets)
    for a in range(46):
        directory(z, "%s/module%02d" % (assets, a))
        for f in range(48):
            if f % 3 == 0:
                add(z, "%s/module%02d/image%02d.png" % (assets, a, f), blob(binary_pool, rng.randint(5000, 90000)))
            else:
                add(z, "%s/module%02d/script%02d.js" % (assets, a, f), blob(text_pool, rng.randint(1000, 40000)))
`;

// Stored entries of cheap, repetitive bytes: the point is the archive's
// size, not the cost of inflating it.
const HUGE_WRITER = String.raw`
import sys, zipfile
out, total = sys.argv[1], int(sys.argv[2])
chunk = bytes(range(256)) * (1 << 12)
with zipfile.ZipFile(out, "w", allowZip64=True) as z:
    info = zipfile.ZipInfo("Corvantis.app/", (2024, 5, 6, 7, 8, 10))
    info.external_attr = 0o40755 << 16
    z.writestr(info, b"")
    for i in range(total // (256 << 20)):
        info = zipfile.ZipInfo("Corvantis.app/part%d" % i, (2024, 5, 6, 7, 8, 10))
        info.external_attr = 0o100644 << 16
        with z.open(info, "w", force_zip64=True) as entry:
            for _ in range((256 << 20) // len(chunk)):
                entry.write(chunk)
`;

function toolEnvironment() {
  const env = { ...process.env };
  delete env.LD_PRELOAD;
  return env;
}

function run(command, args) {
  const result = spawnSync(command, args, { env: toolEnvironment(), encoding: 'utf8', maxBuffer: 1 << 20 });
  if (result.status !== 0) throw new Error(`${command} failed: ${result.stderr || result.error}`);
  return result;
}

function digest(file) {
  const hash = crypto.createHash('sha256');
  const fd = fs.openSync(file, 'r');
  const buffer = Buffer.alloc(1 << 20);
  let length;
  while ((length = fs.readSync(fd, buffer, 0, buffer.length, null)) > 0) hash.update(buffer.subarray(0, length));
  fs.closeSync(fd);
  return hash.digest('hex');
}

function freshDirectory(parent, name) {
  const dir = path.join(parent, name);
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { mode: 0o700 });
  return dir;
}

function timed(action) {
  const start = process.hrtime.bigint();
  action();
  return Number(process.hrtime.bigint() - start) / 1e9;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

function unzipOnce(archive, args, staging) {
  run(unzipPath, [archive, staging, ...args]);
}

function baselineOnce(archive, staging) {
  run('bsdtar', ['-xf', archive, '-C', staging]);
  run('openssl', ['dgst', '-sha256', archive]);
  run('openssl', ['dgst', '-sha256', archive]);
}

function peakResidentKiB(archive, args, staging) {
  const result = run('/usr/bin/time', ['-v', unzipPath, archive, staging, ...args]);
  return Number(/Maximum resident set size \(kbytes\): (\d+)/.exec(result.stderr)[1]);
}

function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvantis-unzip-bench-'));
  try {
    const archive = path.join(dir, 'update.zip');
    run('python3', ['-c', BUNDLE_WRITER, archive]);
    fs.chmodSync(archive, 0o600);
    const args = [digest(archive), String(fs.statSync(archive).size)];
    const entries = run('python3', ['-c', 'import sys, zipfile; print(len(zipfile.ZipFile(sys.argv[1]).infolist()))', archive]).stdout.trim();
    console.log(`archive: ${(fs.statSync(archive).size / 1e6).toFixed(1)} MB, ${entries} entries`);

    const ours = [];
    const baseline = [];
    for (let i = 0; i < RUNS; i++) {
      // Alternate which goes first, so that neither always meets a colder
      // cache.
      const order = i % 2 === 0 ? ['ours', 'baseline'] : ['baseline', 'ours'];
      for (const which of order) {
        const staging = freshDirectory(dir, 'staging');
        if (which === 'ours') ours.push(timed(() => unzipOnce(archive, args, staging)));
        else baseline.push(timed(() => baselineOnce(archive, staging)));
        fs.rmSync(staging, { recursive: true, force: true });
      }
    }
    const bundleKiB = peakResidentKiB(archive, args, freshDirectory(dir, 'staging'));
    fs.rmSync(path.join(dir, 'staging'), { recursive: true, force: true });
    fs.rmSync(archive);

    const huge = path.join(dir, 'huge.zip');
    run('python3', ['-c', HUGE_WRITER, huge, String(HUGE_BYTES)]);
    fs.chmodSync(huge, 0o600);
    const hugeArgs = [digest(huge), String(fs.statSync(huge).size)];
    const hugeKiB = peakResidentKiB(huge, hugeArgs, freshDirectory(dir, 'staging'));

    console.log(`corvantis-unzip median: ${median(ours).toFixed(3)} s (runs: ${ours.map((s) => s.toFixed(3)).join(' ')})`);
    console.log(`bsdtar -xf + 2 x openssl dgst -sha256 median: ${median(baseline).toFixed(3)} s (runs: ${baseline.map((s) => s.toFixed(3)).join(' ')})`);
    console.log(`peak RSS, ${(fs.statSync(huge).size / 2 ** 30).toFixed(2)} GiB archive: ${(hugeKiB / 1024).toFixed(1)} MiB`);
    console.log(`peak RSS, bundle archive: ${(bundleKiB / 1024).toFixed(1)} MiB (target < 16 MiB each)`);
    reportRatio('corvantis-unzip / (bsdtar -x + 2 x openssl dgst)', median(ours) / median(baseline), SPEED_TARGET);
    reportRatio('corvantis-unzip peak RSS / 16 MiB', Math.max(bundleKiB, hugeKiB) / RSS_LIMIT_KIB, 1);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main();
