'use strict';
// installUpdate: the whole road of one update. Extract the authenticated
// archive into private staging (under corvantis-warden), verify the staged
// bundle, take the exclusive lease, pin both directories and read the
// identities, flush the staged tree and write the transaction record, swap
// (or publish where nothing is installed), then remove the old tree and
// the record. Up to the swap a failure or an abort leaves what is installed
// as it was and nothing staged; after the swap the road only goes forward.
const fs = require('node:fs');
const path = require('node:path');
const native = require('./native.js');
const { updateError, coded, UpdateError } = require('./errors.js');
const { Reporter } = require('./reporter.js');
const { installOptions, callOptions } = require('./options.js');
const { runSupervised } = require('./supervised.js');
const { syncTree, removeTree } = require('./tree.js');
const { encodeRecord } = require('./record.js');

// corvantis-unzip admits exactly this one tree into staging.
const STAGED_LEAF = 'Corvantis.app';
const STEPS = [
  { name: 'extract', phase: 'extracting' },
  { name: 'verify', phase: 'verifying' },
  { name: 'lease', phase: 'locking' },
  { name: 'open', phase: 'opening' },
  { name: 'flush', phase: 'flushing' },
  { name: 'swap', phase: 'installing' },
  { name: 'clean', phase: 'cleaning' },
];
const STEP = Object.fromEntries(STEPS.map((step) => [step.name, step]));

function sysbridge() {
  return native.loadAddon('sysbridge');
}

// The staging directory is made private when absent; an existing one must
// already be private (the native open checks) and empty.
function openStaging(ctx) {
  const { stagingPath } = ctx.options;
  try {
    fs.mkdirSync(stagingPath, { mode: 0o700 });
  } catch (error) {
    if (error.code !== 'EEXIST') throw updateError('ERR_UPDATE_STAGING', 'extract', error);
  }
  try {
    ctx.staging = ctx.native.openMacUpdateDirectory(stagingPath, true);
  } catch (error) {
    throw updateError('ERR_UPDATE_STAGING', 'extract', error,
      `${stagingPath} must be a directory of this user without group or other access`);
  }
  ctx.reporter.identities.staging = ctx.staging.identity;
  const entries = fs.readdirSync(ctx.staging.path);
  if (entries.length > 0) {
    throw updateError('ERR_UPDATE_STAGING', 'extract', undefined,
      `${ctx.staging.path} holds ${entries.join(', ')}; recoverUpdate clears what an earlier installation left`);
  }
  // From here on whatever stands at the staged name is ours to take back.
  ctx.staged = true;
}

// Removes whatever tree stands at the staged name, by the identity seen now.
async function discardStaged(ctx) {
  const identity = ctx.native.inspectMacUpdateDirectory(ctx.staging, STAGED_LEAF);
  if (identity !== null) await removeTree(ctx.sysbridgePath, ctx.staging, STAGED_LEAF, identity);
}

function checkAbort(ctx, step) {
  const { signal } = ctx.call;
  if (signal && signal.aborted) throw updateError('ERR_UPDATE_ABORTED', step.name, signal.reason);
}

async function runProgram(ctx, program, args) {
  const result = await runSupervised(native.binaryPath('corvantis-warden'), native.binaryPath(program), args,
    { signal: ctx.call.signal });
  if (result.aborted) throw updateError('ERR_UPDATE_ABORTED', 'extract', ctx.call.signal.reason);
  if (result.status !== 0) {
    const cause = new Error(result.stderr || `${program} ended with status ${result.status}`);
    cause.status = result.status;
    throw updateError('ERR_UPDATE_ARCHIVE', 'extract', cause, cause.message);
  }
}

async function verifyStaged(ctx) {
  const { requirement, version, architecture } = ctx.options;
  await coded('ERR_UPDATE_SIGNATURE', 'verify', () =>
    ctx.native.verifyMacBundle(path.join(ctx.staging.path, STAGED_LEAF), requirement, version, architecture));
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
    await runProgram(ctx, 'corvantis-delta',
      ['apply', bundlePath, delta.path, ctx.staging.path, delta.sha256, String(delta.size)]);
    await verifyStaged(ctx);
    ctx.reporter.note('extract', 'delta-applied', 'info', 'the delta applied and verified');
    ctx.deltaOutcome = 'applied';
    return true;
  } catch (error) {
    if (error.code === 'ERR_UPDATE_ABORTED') throw error;
    ctx.reporter.note('extract', 'delta-fallback', 'warn',
      `the delta failed (${error.message}); falling back to the full archive`, { code: error.code });
    await discardStaged(ctx);
    return false;
  }
}

async function extract(ctx) {
  openStaging(ctx);
  ctx.verified = await tryDelta(ctx);
  if (!ctx.verified) {
    const { archivePath, archiveSha256, archiveSize } = ctx.options;
    await runProgram(ctx, 'corvantis-unzip', [archivePath, ctx.staging.path, archiveSha256, String(archiveSize)]);
  }
  return ctx.verified ? ctx.options.delta.size : ctx.options.archiveSize;
}

async function verify(ctx) {
  if (!ctx.verified) await verifyStaged(ctx);
}

function takeLease(ctx) {
  let lease;
  try {
    lease = ctx.native.acquireMacUpdateLease(ctx.options.bundlePath, true);
  } catch (error) {
    throw updateError('ERR_UPDATE_LEASE', 'lease', error);
  }
  if (lease === null) throw updateError('ERR_UPDATE_LEASE_BUSY', 'lease');
  ctx.lease = lease;
}

function openDirectories(ctx) {
  const { bundlePath } = ctx.options;
  ctx.bundleLeaf = path.basename(bundlePath);
  ctx.applications = ctx.native.openMacUpdateDirectory(path.dirname(bundlePath), false);
  ctx.installed = ctx.native.inspectMacUpdateDirectory(ctx.applications, ctx.bundleLeaf);
  ctx.stagedIdentity = ctx.native.inspectMacUpdateDirectory(ctx.staging, STAGED_LEAF);
  if (ctx.stagedIdentity === null) throw new Error('nothing is staged');
  Object.assign(ctx.reporter.identities, {
    applications: ctx.applications.identity, installed: ctx.installed, staged: ctx.stagedIdentity,
  });
}

async function flush(ctx) {
  await syncTree(ctx.sysbridgePath, ctx.staging, STAGED_LEAF, ctx.stagedIdentity);
  ctx.record = encodeRecord({
    version: ctx.options.version, previousVersion: ctx.options.installedVersion,
    bundleLeaf: ctx.bundleLeaf, stagedLeaf: STAGED_LEAF, installed: ctx.installed, staged: ctx.stagedIdentity,
  });
  ctx.native.writeMacUpdateRecord(ctx.staging, ctx.record);
}

// A swap that failed after its rename still stands (the native call says
// so only by throwing); the installed name then leads to the staged tree.
function swap(ctx) {
  const { native: bridge } = ctx;
  try {
    if (ctx.installed === null) {
      bridge.publishMacUpdateDirectory(ctx.applications, ctx.bundleLeaf, ctx.staging, STAGED_LEAF, ctx.stagedIdentity);
    } else {
      bridge.exchangeMacUpdateDirectories(ctx.applications, ctx.bundleLeaf, ctx.installed,
        ctx.staging, STAGED_LEAF, ctx.stagedIdentity);
    }
  } catch (error) {
    let now = null;
    try { now = bridge.inspectMacUpdateDirectory(ctx.applications, ctx.bundleLeaf); } catch { /* unknown */ }
    if (now !== ctx.stagedIdentity) throw error;
    ctx.reporter.note('swap', 'swap-stands', 'warn', `the swap reported a failure but stands: ${error.message}`);
  }
  ctx.swapped = true;
}

async function clean(ctx) {
  if (ctx.installed !== null) await removeTree(ctx.sysbridgePath, ctx.staging, STAGED_LEAF, ctx.installed);
  ctx.native.removeMacUpdateRecord(ctx.staging, ctx.record);
}

// Before the swap: take back everything staged, so that what is installed
// stays and nothing is left in staging. A failure here is left for
// recoverUpdate; the host's error stays the one that stopped the road.
async function rollBack(ctx) {
  if (!ctx.staged) return;
  try {
    await discardStaged(ctx);
    if (ctx.record) ctx.native.removeMacUpdateRecord(ctx.staging, ctx.record);
    ctx.reporter.note('rollback', 'rolled-back', 'info', 'removed the staged tree and any record');
  } catch (error) {
    ctx.reporter.note('rollback', 'rollback-failed', 'error', `could not roll back: ${error.message}; recoverUpdate will`);
  }
}

function closeHandles(ctx) {
  for (const handle of [ctx.applications, ctx.staging]) {
    if (handle) ctx.native.closeMacUpdateDirectory(handle);
  }
}

async function step(ctx, name, code, action) {
  const current = STEP[name];
  if (!ctx.swapped) checkAbort(ctx, current);
  ctx.reporter.start(current);
  const bytes = await coded(code, name, () => action(ctx));
  ctx.reporter.end(current, typeof bytes === 'number' ? bytes : undefined);
}

async function road(ctx) {
  await step(ctx, 'extract', 'ERR_UPDATE_ARCHIVE', extract);
  await step(ctx, 'verify', 'ERR_UPDATE_SIGNATURE', verify);
  await step(ctx, 'lease', 'ERR_UPDATE_LEASE', takeLease);
  await step(ctx, 'open', 'ERR_UPDATE_INSTALL', openDirectories);
  await step(ctx, 'flush', 'ERR_UPDATE_INSTALL', flush);
  await step(ctx, 'swap', 'ERR_UPDATE_INSTALL', swap);
  await step(ctx, 'clean', 'ERR_UPDATE_CLEANUP', clean);
}

function result(ctx) {
  const out = { version: ctx.options.version, bundlePath: ctx.options.bundlePath };
  if (ctx.deltaOutcome !== null) out.delta = ctx.deltaOutcome;
  const bridge = ctx.native;
  const lease = ctx.lease;
  // The lease stays held until relaunch() hands it on or release() frees it.
  Object.defineProperty(out, 'lease', { value: lease, enumerable: false });
  Object.defineProperty(out, 'release', { value: () => bridge.releaseMacUpdateLease(lease), enumerable: false });
  return out;
}

async function installUpdate(options, call) {
  const ctx = {
    options: installOptions(options), call: callOptions(call),
    sysbridgePath: native.binaryPath('sysbridge.node'), native: sysbridge(),
    staging: null, applications: null, lease: null, record: null,
    staged: false, swapped: false, verified: false, deltaOutcome: null,
  };
  ctx.reporter = new Reporter('install', STEPS, ctx.call);
  try {
    await road(ctx);
  } catch (error) {
    const failure = error instanceof UpdateError ? error : updateError('ERR_UPDATE_INSTALL', 'install', error);
    ctx.reporter.fail(failure.step, failure);
    if (!ctx.swapped) await rollBack(ctx);
    closeHandles(ctx);
    if (ctx.lease) ctx.native.releaseMacUpdateLease(ctx.lease);
    throw failure;
  }
  closeHandles(ctx);
  return result(ctx);
}

module.exports = { installUpdate, STEPS, STAGED_LEAF };
