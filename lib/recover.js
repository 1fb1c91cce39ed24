'use strict';
// recoverUpdate: on start-up, bring whatever a crash left to one whole
// installed version and nothing staged. The record tells which directories
// were to be swapped (by identity); the installed name tells how far the
// road got. Not yet swapped: the staged tree is verified again and put in
// place, or discarded when it no longer verifies. Swapped: the old tree is
// removed. No record: whatever is staged never got that far and goes.
const fs = require('node:fs');
const path = require('node:path');
const native = require('./native.js');
const { updateError, coded, UpdateError } = require('./errors.js');
const { Reporter } = require('./reporter.js');
const { recoverOptions, callOptions } = require('./options.js');
const { syncTree, removeTree } = require('./tree.js');
const { encodeRecord, decodeRecord } = require('./record.js');
const { STAGED_LEAF } = require('./install.js');

const STEPS = [
  { name: 'lease', phase: 'locking' },
  { name: 'open', phase: 'opening' },
  { name: 'verify', phase: 'verifying' },
  { name: 'swap', phase: 'installing' },
  { name: 'clean', phase: 'cleaning' },
];
const STEP = Object.fromEntries(STEPS.map((step) => [step.name, step]));
// What writeMacUpdateRecord names its temporary files; a crash inside it
// leaves one behind, and only the record calls may remove it.
const STRAY_RECORD = /^\.transaction-[0-9a-f]{16}\.tmp$/;

function outcome(name, version, error) {
  const out = { outcome: name, version };
  if (error) { out.code = error.code; out.error = error; }
  return out;
}

async function step(ctx, name, code, action) {
  ctx.reporter.start(STEP[name]);
  const value = await coded(code, name, action);
  ctx.reporter.end(STEP[name]);
  return value;
}

async function removeStaged(ctx, identity) {
  await removeTree(ctx.sysbridgePath, ctx.staging, STAGED_LEAF, identity);
}

async function verifyStaged(ctx, record) {
  const { requirement, architecture } = ctx.options;
  try {
    await ctx.native.verifyMacBundle(path.join(ctx.staging.path, record.stagedLeaf), requirement, record.version, architecture);
    return null;
  } catch (error) {
    return updateError('ERR_UPDATE_SIGNATURE', 'verify', error, 'the staged bundle no longer verifies and was discarded');
  }
}

function putInPlace(ctx, record) {
  const bridge = ctx.native;
  if (record.installed === null) {
    bridge.publishMacUpdateDirectory(ctx.applications, record.bundleLeaf, ctx.staging, record.stagedLeaf, record.staged);
  } else {
    bridge.exchangeMacUpdateDirectories(ctx.applications, record.bundleLeaf, record.installed,
      ctx.staging, record.stagedLeaf, record.staged);
  }
}

// Recorded but not swapped: finish when the staged tree still verifies.
async function finishOrDiscard(ctx, record, stagedNow) {
  if (stagedNow === null) return outcome('rolled-back', record.previousVersion);
  if (stagedNow !== record.staged) {
    await step(ctx, 'clean', 'ERR_UPDATE_RECOVERY', () => removeStaged(ctx, stagedNow));
    const error = updateError('ERR_UPDATE_STAGING', 'verify', undefined, 'the staged tree was replaced after the crash');
    return outcome('discarded', record.previousVersion, error);
  }
  const refused = await step(ctx, 'verify', 'ERR_UPDATE_RECOVERY', () => verifyStaged(ctx, record));
  if (refused) {
    ctx.reporter.note('verify', 'discard', 'warn', refused.message, { cause: refused.cause && refused.cause.message });
    await step(ctx, 'clean', 'ERR_UPDATE_RECOVERY', () => removeStaged(ctx, record.staged));
    return outcome('discarded', record.previousVersion, refused);
  }
  await step(ctx, 'swap', 'ERR_UPDATE_RECOVERY', async () => {
    await syncTree(ctx.sysbridgePath, ctx.staging, record.stagedLeaf, record.staged);
    putInPlace(ctx, record);
  });
  if (record.installed !== null) await step(ctx, 'clean', 'ERR_UPDATE_RECOVERY', () => removeStaged(ctx, record.installed));
  return outcome('completed', record.version);
}

async function fromRecord(ctx, bytes) {
  const record = decodeRecord(bytes);
  if (record.sweep) {
    // A crash between the marker's write and its removal (below).
    const result = await withoutRecord(ctx);
    ctx.native.removeMacUpdateRecord(ctx.staging, bytes);
    return result;
  }
  Object.assign(ctx.reporter.identities, { installed: record.installed, staged: record.staged });
  const current = ctx.native.inspectMacUpdateDirectory(ctx.applications, record.bundleLeaf);
  const stagedNow = ctx.native.inspectMacUpdateDirectory(ctx.staging, record.stagedLeaf);
  let result;
  if (current === record.staged) {
    // Swapped: what stands at the staged name is the old tree, or what is
    // left of it after a crash inside its removal.
    if (stagedNow !== null) await step(ctx, 'clean', 'ERR_UPDATE_RECOVERY', () => removeStaged(ctx, stagedNow));
    result = outcome('completed', record.version);
  } else if (current === record.installed) {
    result = await finishOrDiscard(ctx, record, stagedNow);
  } else {
    throw updateError('ERR_UPDATE_RECOVERY', 'open', undefined,
      `the installed bundle is ${current}, neither the old ${record.installed} nor the new ${record.staged}`);
  }
  ctx.native.removeMacUpdateRecord(ctx.staging, bytes);
  return result;
}

async function withoutRecord(ctx) {
  const staged = ctx.native.inspectMacUpdateDirectory(ctx.staging, STAGED_LEAF);
  if (staged === null) return outcome('nothing', null);
  await step(ctx, 'clean', 'ERR_UPDATE_RECOVERY', () => removeStaged(ctx, staged));
  return outcome('rolled-back', null);
}

// A crash inside writeMacUpdateRecord leaves a temporary file that only the
// record calls may remove; a write and removal of a marker record gives
// them the chance to.
function sweepStrayRecords(ctx) {
  const strays = fs.readdirSync(ctx.staging.path).filter((name) => STRAY_RECORD.test(name));
  if (strays.length === 0) return;
  const marker = encodeRecord({ sweep: true });
  ctx.native.writeMacUpdateRecord(ctx.staging, marker);
  ctx.native.removeMacUpdateRecord(ctx.staging, marker);
  ctx.reporter.note('clean', 'stray-records', 'info', `asked the record calls to sweep ${strays.join(', ')}`);
}

function openDirectories(ctx) {
  try {
    ctx.staging = ctx.native.openMacUpdateDirectory(ctx.options.stagingPath, true);
  } catch (error) {
    throw updateError('ERR_UPDATE_STAGING', 'open', error);
  }
  ctx.applications = ctx.native.openMacUpdateDirectory(path.dirname(ctx.options.bundlePath), false);
  Object.assign(ctx.reporter.identities, { staging: ctx.staging.identity, applications: ctx.applications.identity });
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

async function recover(ctx) {
  await step(ctx, 'lease', 'ERR_UPDATE_LEASE', () => takeLease(ctx));
  await step(ctx, 'open', 'ERR_UPDATE_RECOVERY', () => openDirectories(ctx));
  let bytes;
  try {
    bytes = ctx.native.readMacUpdateRecord(ctx.staging);
  } catch (error) {
    throw updateError('ERR_UPDATE_RECORD', 'read', error);
  }
  const result = bytes === null ? await withoutRecord(ctx) : await fromRecord(ctx, bytes);
  try {
    sweepStrayRecords(ctx);
  } catch (error) {
    ctx.reporter.note('clean', 'stray-records-failed', 'warn', `stray record files stay: ${error.message}`);
  }
  return result;
}

async function recoverUpdate(options, call) {
  const ctx = {
    options: recoverOptions(options), call: callOptions(call),
    sysbridgePath: native.binaryPath('sysbridge.node'), native: native.loadAddon('sysbridge'),
    staging: null, applications: null, lease: null,
  };
  ctx.reporter = new Reporter('recover', STEPS, ctx.call);
  // No staging directory: no installation ever got as far as extracting.
  if (!fs.existsSync(ctx.options.stagingPath)) return outcome('nothing', null);
  try {
    const result = await recover(ctx);
    ctx.reporter.note('done', result.outcome, result.error ? 'warn' : 'info', `recovery: ${result.outcome}`,
      { version: result.version, code: result.code });
    return result;
  } catch (error) {
    const failure = error instanceof UpdateError ? error : updateError('ERR_UPDATE_RECOVERY', 'recover', error);
    ctx.reporter.fail(failure.step, failure);
    throw failure;
  } finally {
    for (const handle of [ctx.applications, ctx.staging]) if (handle) ctx.native.closeMacUpdateDirectory(handle);
    if (ctx.lease) ctx.native.releaseMacUpdateLease(ctx.lease);
  }
}

module.exports = { recoverUpdate };
