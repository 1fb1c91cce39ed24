'use strict';
// The steps the library's roads share, each written once here; a road
// (stageUpdate, installStagedUpdate, installUpdate, recoverUpdate) is a
// short list of them.
//
// Ownership of the staging directory: a call locks it (an ownership lock
// on a private file beside it) before it opens it and keeps the lock to its
// end, so a second caller is refused at once and never works in a
// directory another call is filling or emptying. A roll-back removes only a
// tree whose identity its own call recorded.
const fs = require('node:fs');
const path = require('node:path');
const native = require('./native.js');
const { updateError, abortError, coded, UpdateError } = require('./errors.js');
const { Reporter } = require('./reporter.js');
const { runSupervised } = require('./supervised.js');
const { startTreeWorkers, syncTree, removeTree, removeTreeInParts } = require('./tree.js');
const { STAGED, encodeRecord, encodeStaged, decodeRecord } = require('./record.js');
const { archiveReason, signatureReason } = require('./reasons.js');
const { compareVersions, bundleVersion } = require('./versions.js');

// corvantis-unzip admits exactly this one tree into staging.
const STAGED_LEAF = 'Corvantis.app';
// How often a long step reports its bytes (a host is promised 250 ms).
const PROGRESS_MS = 200;

function stagingLockPath(stagingPath) {
  return path.join(path.dirname(stagingPath), `.${path.basename(stagingPath)}.lock`);
}

function context(operation, steps, options, call) {
  return {
    operation, options, call, reporter: new Reporter(operation, steps, call),
    sysbridgePath: native.binaryPath('sysbridge.node'), native: native.loadAddon('sysbridge'),
    lock: null, staging: null, applications: null, lease: null,
    // The staged tree's identity once this call knows it, what was
    // installed (identity and version) when it was checked, the record
    // bytes this call wrote or read.
    stagedIdentity: null, installed: undefined, atStage: null, stagedRecord: null, transaction: null,
    owned: false, discard: false, verified: false, swapped: false, deltaOutcome: null,
  };
}

// --- the staging directory ---------------------------------------------

function lockStaging(ctx, step) {
  const file = stagingLockPath(ctx.options.stagingPath);
  let lock;
  try {
    lock = ctx.native.acquireLock(file);
  } catch (error) {
    throw updateError('ERR_UPDATE_STAGING', step, error, `its lock ${file} cannot be taken`);
  }
  if (lock === null) {
    throw updateError('ERR_UPDATE_STAGING', step, undefined,
      `another installation is using ${ctx.options.stagingPath}; try again when it has ended`, 'busy');
  }
  ctx.lock = lock;
}

// The staging directory is made private when absent (create); an existing
// one must already be private (the native open checks).
function openStaging(ctx, step, create) {
  const { stagingPath } = ctx.options;
  if (create) {
    try {
      fs.mkdirSync(stagingPath, { mode: 0o700 });
    } catch (error) {
      if (error.code !== 'EEXIST') throw updateError('ERR_UPDATE_STAGING', step, error);
    }
  } else if (!fs.existsSync(stagingPath)) {
    throw updateError('ERR_UPDATE_STAGING', step, undefined, `nothing is staged in ${stagingPath}`, 'nothing-staged');
  }
  try {
    ctx.staging = ctx.native.openMacUpdateDirectory(stagingPath, true);
  } catch (error) {
    throw updateError('ERR_UPDATE_STAGING', step, error,
      `${stagingPath} must be a directory of this user without group or other access`);
  }
  ctx.reporter.identities.staging = ctx.staging.identity;
}

function openApplications(ctx) {
  const { bundlePath } = ctx.options;
  ctx.bundleLeaf = path.basename(bundlePath);
  if (ctx.applications === null) ctx.applications = ctx.native.openMacUpdateDirectory(path.dirname(bundlePath), false);
  ctx.reporter.identities.applications = ctx.applications.identity;
  ctx.installed = ctx.native.inspectMacUpdateDirectory(ctx.applications, ctx.bundleLeaf);
  ctx.reporter.identities.installed = ctx.installed;
}

function stagedNow(ctx, leaf = STAGED_LEAF) {
  return ctx.native.inspectMacUpdateDirectory(ctx.staging, leaf);
}

function removeStaged(ctx, identity, leaf = STAGED_LEAF) {
  return removeTree(ctx.sysbridgePath, ctx.staging, leaf, identity);
}

// The record now in staging, when it is one this call wrote or read.
function removeOwnRecord(ctx) {
  const now = ctx.native.readMacUpdateRecord(ctx.staging);
  if (now === null) return;
  if ((ctx.transaction && now.equals(ctx.transaction)) || (ctx.stagedRecord && now.equals(ctx.stagedRecord))) {
    ctx.native.removeMacUpdateRecord(ctx.staging, now);
  }
}

// --- programs ----------------------------------------------------------

function checkAbort(ctx, step) {
  const { signal } = ctx.call;
  if (signal && signal.aborted) throw abortError(step, signal);
}

async function runProgram(ctx, program, args) {
  const result = await runSupervised(native.binaryPath('corvantis-warden'), native.binaryPath(program), args,
    { signal: ctx.call.signal });
  if (result.aborted) throw abortError('extract', ctx.call.signal);
  if (result.status !== 0) {
    const cause = new Error(result.stderr || `${program} ended with status ${result.status}`);
    cause.status = result.status;
    throw cause;
  }
}

async function unzip(ctx) {
  const { archivePath, archiveSha256, archiveSize } = ctx.options;
  try {
    await extracting(ctx, () => runProgram(ctx, 'corvantis-unzip',
      [archivePath, ctx.staging.path, archiveSha256, String(archiveSize)]));
  } catch (error) {
    if (error instanceof UpdateError) throw error;
    const reason = await archiveReason(archivePath, archiveSha256, archiveSize);
    throw updateError('ERR_UPDATE_ARCHIVE', 'extract', error, error.message, reason);
  }
}

// A delta applies on top of the installed bundle; any failure of it, or of
// the bundle it made, falls back to the full archive and says so.
async function tryDelta(ctx) {
  const { delta, bundlePath } = ctx.options;
  if (delta === null) return false;
  ctx.deltaOutcome = 'fell-back';
  if (!native.hasBinary('corvantis-delta')) {
    ctx.reporter.note('extract', 'delta-skipped', 'info', 'no corvantis-delta here: using the full archive');
    return false;
  }
  try {
    try {
      await extracting(ctx, () => runProgram(ctx, 'corvantis-delta',
        ['apply', bundlePath, delta.path, ctx.staging.path, delta.sha256, String(delta.size)]));
    } finally {
      recordStaged(ctx);
    }
    await verifyStaged(ctx, ctx.options.version, 'extract');
    ctx.reporter.note('extract', 'delta-applied', 'info', 'the delta applied and verified');
    ctx.deltaOutcome = 'applied';
    return true;
  } catch (error) {
    if (error.code === 'ERR_UPDATE_ABORTED') throw error;
    const code = error instanceof UpdateError ? error.code : 'ERR_UPDATE_ARCHIVE';
    ctx.reporter.note('extract', 'delta-fallback', 'warn',
      `the delta failed (${error.message}); falling back to the full archive`, { code, reason: 'delta' });
    await discardOwnTree(ctx);
    return false;
  }
}

// What the extractor left at the staged name is this call's: the staging
// directory was empty under this call's lock when it started.
function recordStaged(ctx) {
  try {
    ctx.stagedIdentity = stagedNow(ctx);
  } catch { /* not a directory: left for recoverUpdate */ }
  ctx.reporter.identities.staged = ctx.stagedIdentity;
}

async function discardOwnTree(ctx) {
  if (ctx.stagedIdentity === null) return;
  await removeStaged(ctx, ctx.stagedIdentity);
  ctx.stagedIdentity = null;
}

// --- progress inside a long step ---------------------------------------

// Bytes of the regular files beneath a directory; what vanishes meanwhile
// counts nothing.
async function treeBytes(dir) {
  let total = 0;
  let entries;
  try {
    entries = await fs.promises.readdir(dir, { withFileTypes: true });
  } catch {
    return 0;
  }
  for (const entry of entries) {
    const child = path.join(dir, entry.name);
    if (entry.isDirectory()) total += await treeBytes(child);
    else if (entry.isFile()) total += await fs.promises.lstat(child).then((status) => status.size, () => 0);
  }
  return total;
}

// While work runs, reports bytes every PROGRESS_MS: measure() gives them
// (skipped while the last measure runs). Only for a host that listens.
async function withProgress(ctx, name, measure, work) {
  if (!ctx.reporter.onProgress) return work();
  let measuring = false;
  const timer = setInterval(() => {
    if (measuring) return;
    measuring = true;
    Promise.resolve(measure()).then((bytes) => {
      measuring = false;
      if (timer.active) ctx.reporter.advance(name, bytes);
    }, () => { measuring = false; });
  }, PROGRESS_MS);
  timer.active = true;
  try {
    return await work();
  } finally {
    timer.active = false;
    clearInterval(timer);
  }
}

// The extractor's progress: what it has written beneath the staged name.
function extracting(ctx, work) {
  const tree = path.join(ctx.staging.path, STAGED_LEAF);
  return withProgress(ctx, 'extract', () => treeBytes(tree), work);
}

// --- checks ------------------------------------------------------------

async function verifyStaged(ctx, version, step, leaf = STAGED_LEAF) {
  const { requirement, architecture } = ctx.options;
  const bundle = path.join(ctx.staging.path, leaf);
  try {
    await ctx.native.verifyMacBundle(bundle, requirement, version, architecture);
  } catch (error) {
    const found = await signatureReason(bundle, requirement, version, architecture);
    throw updateError('ERR_UPDATE_SIGNATURE', step, error, found.detail || error.message, found.reason);
  }
}

// The staged version must be newer than the installed bundle's own. The
// installed bundle's version is read again only when it is not the
// directory that was read before (by identity).
async function checkNewer(ctx, version, step) {
  const installed = ctx.installed;
  let installedVersion = null;
  if (installed !== null) {
    installedVersion = ctx.atStage && ctx.atStage.installed === installed
      ? ctx.atStage.installedVersion
      : await bundleVersion(ctx.options.bundlePath, ctx.call.signal);
  }
  ctx.atStage = { installed, installedVersion };
  if (installedVersion === null || ctx.options.allowDowngrade) return null;
  if (compareVersions(version, installedVersion) > 0) return null;
  return updateError('ERR_UPDATE_DOWNGRADE', step, undefined,
    `${version} is not newer than the installed ${installedVersion}; allowDowngrade: true installs it`);
}

// --- the steps ---------------------------------------------------------

// stageUpdate's first step: lock and open staging, which must be empty,
// then make the staged tree by the delta or the archive.
async function extract(ctx) {
  lockStaging(ctx, 'extract');
  openStaging(ctx, 'extract', true);
  const entries = fs.readdirSync(ctx.staging.path);
  if (entries.length > 0) {
    throw updateError('ERR_UPDATE_STAGING', 'extract', undefined,
      `${ctx.staging.path} holds ${entries.join(', ')}; recoverUpdate clears what an earlier installation left`, 'not-empty');
  }
  ctx.owned = true;
  ctx.verified = await tryDelta(ctx);
  if (!ctx.verified) {
    try {
      await unzip(ctx);
    } finally {
      recordStaged(ctx);
    }
  }
  if (ctx.stagedIdentity === null) throw updateError('ERR_UPDATE_ARCHIVE', 'extract', undefined, 'nothing was extracted');
  return ctx.verified ? ctx.options.delta.size : ctx.options.archiveSize;
}

async function verify(ctx) {
  if (!ctx.verified) await verifyStaged(ctx, ctx.options.version, 'verify');
  openApplications(ctx);
  const refused = await checkNewer(ctx, ctx.options.version, 'verify');
  if (refused) throw refused;
}

// Flushes the staged tree and leaves the staged record: the update waits.
// The flush is one native walk in the tree worker, which cannot say how
// far it got: while it runs the host hears the bytes being flushed.
async function flush(ctx) {
  const flushing = ctx.reporter.onProgress ? await treeBytes(path.join(ctx.staging.path, STAGED_LEAF)) : 0;
  await withProgress(ctx, 'flush', () => flushing,
    () => syncTree(ctx.sysbridgePath, ctx.staging, STAGED_LEAF, ctx.stagedIdentity));
  const record = encodeStaged({
    version: ctx.options.version, stagedLeaf: STAGED_LEAF, staged: ctx.stagedIdentity,
    installed: ctx.atStage.installed, installedVersion: ctx.atStage.installedVersion,
    previousVersion: ctx.options.installedVersion || ctx.atStage.installedVersion,
  });
  ctx.native.writeMacUpdateRecord(ctx.staging, record);
  ctx.stagedRecord = record;
}

function lease(ctx) {
  let taken;
  try {
    taken = ctx.native.acquireMacUpdateLease(ctx.options.bundlePath, true);
  } catch (error) {
    throw updateError('ERR_UPDATE_LEASE', 'lease', error);
  }
  if (taken === null) throw updateError('ERR_UPDATE_LEASE_BUSY', 'lease');
  ctx.lease = taken;
}

// Under the lease: the staged record names the tree that waits; it must
// still stand there (identity) and be the version asked for, and be newer
// than what is installed now.
async function open(ctx) {
  if (ctx.lock === null) lockStaging(ctx, 'open');
  if (ctx.staging === null) openStaging(ctx, 'open', false);
  openApplications(ctx);
  let bytes;
  try {
    bytes = ctx.native.readMacUpdateRecord(ctx.staging);
  } catch (error) {
    throw updateError('ERR_UPDATE_RECORD', 'open', error);
  }
  if (bytes === null) {
    throw updateError('ERR_UPDATE_STAGING', 'open', undefined, `nothing is staged in ${ctx.options.stagingPath}`, 'nothing-staged');
  }
  const record = decodeRecord(bytes);
  if (record.kind !== STAGED) {
    throw updateError('ERR_UPDATE_STAGING', 'open', undefined,
      `${ctx.options.stagingPath} holds an unfinished installation; recoverUpdate finishes it`, 'unfinished');
  }
  ctx.stagedRecord = bytes;
  ctx.previousVersion = record.previousVersion || null;
  if (record.version !== ctx.options.version) {
    throw updateError('ERR_UPDATE_STAGING', 'open', undefined,
      `the staged update is ${record.version}, not ${ctx.options.version}`, 'other-version');
  }
  const now = stagedNow(ctx, record.stagedLeaf);
  ctx.reporter.identities.staged = now;
  if (now !== record.staged) {
    ctx.discard = true;
    throw updateError('ERR_UPDATE_STAGING', 'open', undefined, 'the staged tree is not the one that was staged', 'replaced');
  }
  ctx.stagedIdentity = record.staged;
  if (ctx.atStage === null) ctx.atStage = { installed: record.installed, installedVersion: record.installedVersion };
  const refused = await checkNewer(ctx, record.version, 'open');
  if (refused) {
    ctx.discard = true;
    throw refused;
  }
}

// The install at quit verifies the staged tree again: time has passed
// since it was staged. The workers that remove the old tree after the swap
// start meanwhile: an application that staged the update in an earlier
// run has none yet, and their start would otherwise fall into the clean.
async function reverify(ctx) {
  startTreeWorkers(ctx.sysbridgePath);
  try {
    await verifyStaged(ctx, ctx.options.version, 'verify');
  } catch (error) {
    ctx.discard = true;
    throw error;
  }
}

// Swaps two directories, or publishes where nothing is installed. A swap
// that failed after its rename still stands (the native call says so only
// by throwing); the installed name then leads to the staged tree.
function putInPlace(ctx, bundleLeaf, installed, stagedLeaf, staged) {
  const bridge = ctx.native;
  try {
    if (installed === null) {
      bridge.publishMacUpdateDirectory(ctx.applications, bundleLeaf, ctx.staging, stagedLeaf, staged);
    } else {
      bridge.exchangeMacUpdateDirectories(ctx.applications, bundleLeaf, installed, ctx.staging, stagedLeaf, staged);
    }
  } catch (error) {
    let now = null;
    try { now = bridge.inspectMacUpdateDirectory(ctx.applications, bundleLeaf); } catch { /* unknown */ }
    if (now !== staged) throw error;
    ctx.reporter.note('swap', 'swap-stands', 'warn', `the swap reported a failure but stands: ${error.message}`);
  }
  ctx.swapped = true;
}

// The transaction record replaces the staged one, then the swap.
function swap(ctx) {
  ctx.transaction = encodeRecord({
    version: ctx.options.version, previousVersion: ctx.previousVersion || ctx.atStage.installedVersion || null,
    bundleLeaf: ctx.bundleLeaf, stagedLeaf: STAGED_LEAF, installed: ctx.installed, staged: ctx.stagedIdentity,
  });
  ctx.native.writeMacUpdateRecord(ctx.staging, ctx.transaction);
  ctx.reporter.note('swap', 'recorded', 'debug', 'the transaction record is written');
  putInPlace(ctx, ctx.bundleLeaf, ctx.installed, STAGED_LEAF, ctx.stagedIdentity);
}

// The old tree goes in parts over the tree workers, then whole: the whole
// removal is the one whose failure counts, whatever the parts did.
async function clean(ctx) {
  if (ctx.installed !== null) {
    const split = await removeTreeInParts(ctx.native, ctx.sysbridgePath, ctx.staging, STAGED_LEAF, ctx.installed);
    if (split.refused.length > 0) {
      ctx.reporter.note('clean', 'parts-refused', 'debug',
        `${split.refused.length} parts of the old tree were left to the whole removal: ${split.refused[0].message}`,
        { removed: split.removed, refused: split.refused.length });
    }
  }
  ctx.native.removeMacUpdateRecord(ctx.staging, ctx.transaction);
}

// --- running a road ----------------------------------------------------

async function runStep(ctx, [name, code, action]) {
  if (!ctx.swapped) checkAbort(ctx, name);
  ctx.reporter.start(name);
  const bytes = await coded(code, name, () => action(ctx));
  ctx.reporter.end(name, typeof bytes === 'number' ? bytes : undefined);
}

async function runRoad(ctx, road) {
  for (const entry of road) await runStep(ctx, entry);
}

// Before the swap. A call that made the staged tree takes it back with its
// record; the install at quit keeps a staged update for a later try, unless
// it found it replaced, no longer verifying or not newer. A failure here is
// left for recoverUpdate; the host's error stays the one that stopped the
// road.
async function rollBack(ctx) {
  if (ctx.staging === null) return;
  try {
    if (ctx.owned || ctx.discard) {
      if (ctx.stagedIdentity !== null && stagedNow(ctx) === ctx.stagedIdentity) await removeStaged(ctx, ctx.stagedIdentity);
      removeOwnRecord(ctx);
      if (ctx.owned || ctx.stagedRecord) {
        ctx.reporter.note('rollback', 'rolled-back', 'info', 'removed the staged tree and its record');
      }
    } else if (ctx.transaction) {
      ctx.native.writeMacUpdateRecord(ctx.staging, ctx.stagedRecord);
      ctx.reporter.note('rollback', 'still-staged', 'info', 'the staged update waits for another try');
    }
  } catch (error) {
    ctx.reporter.note('rollback', 'rollback-failed', 'error', `could not roll back: ${error.message}; recoverUpdate will`);
  }
}

function closeAll(ctx) {
  for (const handle of [ctx.applications, ctx.staging]) {
    if (handle) ctx.native.closeMacUpdateDirectory(handle);
  }
  ctx.applications = null;
  ctx.staging = null;
  if (ctx.lock) ctx.native.releaseLock(ctx.lock);
  ctx.lock = null;
}

// Runs a road to its end: on failure rolls back (before the swap), closes
// and frees the lease; on success closes and keeps the lease when keepLease.
async function walk(ctx, road, { keepLease }) {
  try {
    await runRoad(ctx, road);
  } catch (error) {
    const failure = error instanceof UpdateError ? error : updateError('ERR_UPDATE_INSTALL', ctx.operation, error);
    ctx.reporter.fail(failure.step, failure);
    if (!ctx.swapped) await rollBack(ctx);
    closeAll(ctx);
    if (ctx.lease) ctx.native.releaseMacUpdateLease(ctx.lease);
    throw failure;
  }
  closeAll(ctx);
  if (ctx.lease && !keepLease) ctx.native.releaseMacUpdateLease(ctx.lease);
}

module.exports = {
  STAGED_LEAF, stagingLockPath, context, lockStaging, openStaging, openApplications, stagedNow, removeStaged,
  verifyStaged, checkNewer, putInPlace, checkAbort, runStep, runRoad, walk, closeAll,
  extract, verify, flush, lease, open, reverify, swap, clean,
};
