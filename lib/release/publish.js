'use strict';
// corvantis-release publish, resign and verify. publish refuses to ship what
// a client would refuse (a signature that does not verify, another version,
// an unmet requirement), writes the deterministic archive with corvantis-zip,
// a delta from each previous bundle with corvantis-delta create, then adds
// the release to the feed and replaces it atomically. The checks, the
// archive and the deltas (as many at once as the memory budget allows) all
// run at once: the archive is the longest of them, and waiting for the
// bundles' signatures first only added their time to it. What they make
// keeps a temporary name until every check and every file succeeded.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const crypto = require('node:crypto');
const { execFile } = require('node:child_process');
const native = require('../native.js');
const feed = require('../feed.js');
const { loadPrivateKey } = require('./signing.js');
const { readFeed, readOwnFeed, writeFeed, instant, expiry } = require('./feed-file.js');

const DELTA_DIRECTORY = 'deltas';
// corvantis-delta create holds the old file's suffix array and tables, a
// few times the largest file; the estimate errs high.
const DELTA_MEMORY_FACTOR = 12;
const DELTA_MEMORY_BASE = 128 * 1048576;

function run(program, args) {
  return new Promise((resolve, reject) => {
    execFile(native.binaryPath(program), args, { maxBuffer: 16 * 1048576 }, (error, stdout, stderr) => {
      if (error && typeof error.code !== 'number') reject(error);
      else resolve({ status: error ? error.code : 0, stdout, stderr });
    });
  });
}

function progress(text) {
  process.stderr.write(`corvantis-release: ${text}\n`);
}

// The bundle's signing fields, as the application's verifier will see them.
async function verifyBundle(app, requirement) {
  const args = ['verify', ...(requirement ? ['--requirement', requirement] : []), app];
  const { status, stdout, stderr } = await run('corvantis-codesign', args);
  let result = null;
  try {
    result = JSON.parse(stdout);
  } catch {
    result = null;
  }
  if (status !== 0 || result === null || result.valid !== true) {
    const why = result ? `${result.reason}${result.detail ? ` (${result.detail})` : ''}` : stderr.trim();
    throw new Error(`${app}: the signature does not verify: ${why}`);
  }
  return result;
}

function largestFile(dir) {
  let largest = 0;
  for (const entry of fs.readdirSync(dir, { withFileTypes: true, recursive: true })) {
    if (entry.isFile()) largest = Math.max(largest, fs.lstatSync(path.join(entry.parentPath ?? entry.path, entry.name)).size);
  }
  return largest;
}

// How many delta creations may run at once within a quarter of the memory.
function deltaConcurrency(previous) {
  const largest = Math.max(0, ...previous.map((item) => largestFile(item.app)));
  const each = DELTA_MEMORY_BASE + DELTA_MEMORY_FACTOR * largest;
  return Math.max(1, Math.min(os.availableParallelism(), Math.floor(os.totalmem() / 4 / each)));
}

async function digestOf(file) {
  const hash = crypto.createHash('sha256');
  for await (const chunk of fs.createReadStream(file, { highWaterMark: 1048576 })) hash.update(chunk);
  return { sha256: hash.digest('hex'), size: fs.statSync(file).size };
}

// Made under a temporary name in DIR; commit() renames it into place,
// discard() removes it. make() may resolve the file's digest and size when
// it hashed what it wrote; the file is read back only otherwise.
async function produce(dir, name, make) {
  const final = path.join(dir, name);
  const temporary = path.join(path.dirname(final), `.${path.basename(final)}.${crypto.randomBytes(6).toString('hex')}`);
  try {
    const known = await make(temporary);
    fs.chmodSync(temporary, 0o644);
    if (known !== undefined && fs.statSync(temporary).size !== known.size) throw new Error(`${temporary}: not the size it was written with`);
    return { url: name, ...(known ?? await digestOf(temporary)), temporary, final };
  } catch (error) {
    fs.rmSync(temporary, { force: true });
    throw error;
  }
}

function commit(made) {
  fs.renameSync(made.temporary, made.final);
  return { url: made.url, sha256: made.sha256, size: made.size };
}

function discard(made) {
  fs.rmSync(made.temporary, { force: true });
}

async function makeArchive(dir, app, version) {
  progress(`archiving ${app}`);
  const file = await produce(dir, `Corvantis-${version}.zip`, async (out) => {
    const { status, stdout, stderr } = await run('corvantis-zip', [app, out]);
    if (status !== 0) throw new Error(stderr.trim() || `corvantis-zip ended with status ${status}`);
    const written = /^([0-9a-f]{64}) (\d+)\n$/.exec(stdout);
    if (written === null) throw new Error(`corvantis-zip printed no digest: ${JSON.stringify(stdout.slice(0, 200))}`);
    return { sha256: written[1], size: Number(written[2]) };
  });
  progress(`archive ${file.url}: ${file.size} bytes`);
  return file;
}

async function makeDelta(dir, from, app, version) {
  const name = path.posix.join(DELTA_DIRECTORY, `Corvantis-${from.version}-to-${version}.delta`);
  const file = await produce(dir, name, async (out) => {
    const { status, stderr } = await run('corvantis-delta', ['create', from.app, app, out]);
    if (status !== 0) throw new Error(`${from.app}: corvantis-delta create failed: ${stderr.trim() || status}`);
  });
  progress(`delta from ${from.version}: ${file.size} bytes`);
  return { from: from.version, ...file };
}

// Settles once every delta did; rejects with the first failure in the
// order of previous, after the others ended (their files discarded).
async function makeDeltas(dir, previous, app, version) {
  if (previous.length === 0) return [];
  fs.mkdirSync(path.join(dir, DELTA_DIRECTORY), { recursive: true, mode: 0o755 });
  const limit = deltaConcurrency(previous);
  const results = new Array(previous.length);
  let next = 0;
  const worker = async () => {
    while (next < previous.length) {
      const at = next++;
      try {
        results[at] = { made: await makeDelta(dir, previous[at], app, version) };
      } catch (error) {
        results[at] = { error };
      }
    }
  };
  await Promise.all(Array.from({ length: Math.min(limit, previous.length) }, worker));
  const failed = results.find((result) => result.error !== undefined);
  if (failed === undefined) return results.map((result) => result.made);
  for (const result of results) if (result.made !== undefined) discard(result.made);
  throw failed.error;
}

// Each previous bundle's version from its verification (promises, in the
// order given); the first refusal in that order, once every check ended.
async function previousBundles(apps, verifications, identifier) {
  const checked = await Promise.allSettled(verifications);
  const refused = checked.find((result) => result.status === 'rejected');
  if (refused !== undefined) throw refused.reason;
  return checked.map(({ value: fields }, at) => {
    if (fields.identifier !== identifier) throw new Error(`${apps[at]}: ${fields.identifier} is not ${identifier}`);
    return { app: path.resolve(apps[at]), version: fields.version };
  });
}

function checkNotPublished(existing, options) {
  if (existing === null) return;
  if (existing.releases.some((release) => release.version === options.version && release.channel === options.channel)) {
    throw new Error(`${options.version} is already published on ${options.channel}`);
  }
}

function checkNewRelease(existing, options, fields) {
  if (fields.version !== options.version) throw new Error(`${options.app}: the bundle is version ${fields.version}, not ${options.version}`);
  if (!feed.VERSION.test(options.version)) throw new Error(`${options.version}: not a dotted version`);
  if (existing === null) return;
  if (existing.product !== fields.identifier) throw new Error(`the feed is for ${existing.product}, the bundle is ${fields.identifier}`);
  checkNotPublished(existing, options);
}

function releaseEntry(options, fields, archive, deltas, now) {
  return {
    version: options.version, channel: options.channel, architectures: fields.architectures,
    critical: options.critical,
    rollout: options.rolloutDays ? { start: instant(now), days: options.rolloutDays } : null,
    ...(options.minimumVersion ? { minimumVersion: options.minimumVersion } : {}),
    ...(options.notes ? { notes: options.notes } : {}),
    archive, deltas,
  };
}

// The checks and the files at once (see the top of the file); the
// refusals in the order of the steps: the new bundle, the release, the
// previous bundles, the archive, the deltas. On any refusal nothing made
// stays.
async function makeRelease(options, existing) {
  const app = path.resolve(options.app);
  const checks = (async () => {
    progress(`verifying ${options.app}`);
    const fields = await verifyBundle(options.app, options.requirement);
    checkNewRelease(existing, options, fields);
    return fields;
  })();
  const verifications = options.previous.map((item) => verifyBundle(item));
  const previous = checks.then((fields) => previousBundles(options.previous, verifications, fields.identifier));
  const archive = makeArchive(options.out, app, options.version);
  // A delta is named for the version it starts from, which its bundle's
  // verification tells.
  const deltas = Promise.allSettled(verifications).then((checked) => {
    if (checked.some((result) => result.status === 'rejected')) throw new Error('a previous bundle does not verify');
    const versions = checked.map(({ value }, at) => ({ app: path.resolve(options.previous[at]), version: value.version }));
    return makeDeltas(options.out, versions, app, options.version);
  });
  const [fields, bundles, made, madeDeltas] = await Promise.allSettled([checks, previous, archive, deltas]);
  const refused = [fields, bundles, made, madeDeltas].find((result) => result.status === 'rejected');
  if (refused !== undefined) {
    if (made.status === 'fulfilled') discard(made.value);
    if (madeDeltas.status === 'fulfilled') madeDeltas.value.forEach(discard);
    throw refused.reason;
  }
  return { fields: fields.value, archive: made.value, deltas: madeDeltas.value };
}

async function publish(options) {
  const key = loadPrivateKey(options.key);
  fs.mkdirSync(options.out, { recursive: true, mode: 0o755 });
  const existing = readOwnFeed(options.out, key);
  checkNotPublished(existing, options);
  const release = await makeRelease(options, existing);
  const archive = commit(release.archive);
  const deltas = release.deltas.map((delta) => ({ from: delta.from, ...commit(delta) }));
  const { fields } = release;
  const now = Date.now();
  const releases = [...(existing ? existing.releases : []), releaseEntry(options, fields, archive, deltas, now)]
    .sort((a, b) => feed.compareVersions(a.version, b.version));
  const payload = {
    format: feed.FORMAT, product: fields.identifier, serial: (existing ? existing.serial : 0) + 1,
    published: instant(now), expires: expiry(now, options.expiresDays), releases,
  };
  writeFeed(options.out, payload, key);
  progress(`feed serial ${payload.serial}: ${releases.length} release(s)`);
  return payload;
}

// A new serial and expiry over the same releases.
function resign(options) {
  const key = loadPrivateKey(options.key);
  const existing = readOwnFeed(options.dir, key);
  if (existing === null) throw new Error(`${options.dir}: no feed.json to renew`);
  const now = Date.now();
  const payload = { ...existing, serial: existing.serial + 1, published: instant(now), expires: expiry(now, options.expiresDays) };
  writeFeed(options.dir, payload, key);
  return payload;
}

// The signature, the expiry, and every listed file's size and digest.
async function verify(options) {
  const payload = readFeed(options.dir, options.publicKeys);
  if (payload === null) throw new Error(`${options.dir}: no feed.json`);
  const problems = [];
  if (Date.parse(payload.expires) <= Date.now()) problems.push(`the feed expired at ${payload.expires}`);
  for (const release of payload.releases) {
    for (const file of [release.archive, ...release.deltas]) {
      const local = path.join(options.dir, ...file.url.split('/'));
      if (/^[a-z]+:/i.test(file.url) || !local.startsWith(path.resolve(options.dir) + path.sep)) {
        problems.push(`${file.url}: not a file of ${options.dir}`);
        continue;
      }
      let found = null;
      try {
        found = await digestOf(local);
      } catch (error) {
        problems.push(`${file.url}: ${error.code || error.message}`);
        continue;
      }
      if (found.size !== file.size || found.sha256 !== file.sha256) problems.push(`${file.url}: size or SHA-256 differs from the feed`);
    }
  }
  return { payload, problems };
}

module.exports = { publish, resign, verify, verifyBundle };
