'use strict';
// recoverUpdate: on start-up, bring whatever a crash left to one whole
// installed version, and keep an update that waits to be installed at
// quit. The record tells which directories were to be swapped (by
// identity); the installed name tells how far the road got. Not yet
// swapped: the staged tree is verified again and put in place, or
// discarded when it no longer verifies. Swapped: the old tree is removed.
// A staged record: the staged tree waits ('pending') while it is the one
// staged, verifies and is newer than what is installed; otherwise it goes.
// No record: whatever is staged never got that far and goes.
const fs = require('node:fs');
const { updateError, UpdateError } = require('./errors.js');
const { recoverOptions, callOptions } = require('./options.js');
const { syncTree } = require('./tree.js');
const { STAGED, encodeRecord, decodeRecord } = require('./record.js');
const steps = require('./steps.js');

const STEPS = ['lease', 'open', 'verify', 'swap', 'clean'];
// What writeMacUpdateRecord names its temporary files; a crash inside it
// leaves one behind, and only the record calls may remove it.
const STRAY_RECORD = /^\.transaction-[0-9a-f]{16}\.tmp$/;

function outcome(name, version, error) {
  const out = { outcome: name, version };
  if (error) { out.code = error.code; out.error = error; }
  return out;
}

// One step of recovery; the value of the action is the step's.
async function step(ctx, name, code, action) {
  let value;
  await steps.runStep(ctx, [name, code, async () => { value = await action(); }]);
  return value;
}

function removeStaged(ctx, identity, leaf) {
  return step(ctx, 'clean', 'ERR_UPDATE_RECOVERY', () => steps.removeStaged(ctx, identity, leaf));
}

// The refusal of a staged tree, or null when it verifies.
async function refusal(ctx, record) {
  return step(ctx, 'verify', 'ERR_UPDATE_RECOVERY', async () => {
    try {
      await steps.verifyStaged(ctx, record.version, 'verify', record.stagedLeaf);
      return null;
    } catch (error) {
      if (!(error instanceof UpdateError) || error.code !== 'ERR_UPDATE_SIGNATURE') throw error;
      return updateError('ERR_UPDATE_SIGNATURE', 'verify', error.cause, 'the staged bundle no longer verifies and was discarded',
        error.reason);
    }
  });
}

// Recorded but not swapped: finish when the staged tree still verifies.
async function finishOrDiscard(ctx, record, stagedNow) {
  if (stagedNow === null) return outcome('rolled-back', record.previousVersion);
  if (stagedNow !== record.staged) {
    await removeStaged(ctx, stagedNow, record.stagedLeaf);
    const error = updateError('ERR_UPDATE_STAGING', 'verify', undefined, 'the staged tree was replaced after the crash', 'replaced');
    return outcome('discarded', record.previousVersion, error);
  }
  const refused = await refusal(ctx, record);
  if (refused) {
    ctx.reporter.note('verify', 'discard', 'warn', refused.message, { cause: refused.cause && refused.cause.message });
    await removeStaged(ctx, record.staged, record.stagedLeaf);
    return outcome('discarded', record.previousVersion, refused);
  }
  await step(ctx, 'swap', 'ERR_UPDATE_RECOVERY', async () => {
    await syncTree(ctx.sysbridgePath, ctx.staging, record.stagedLeaf, record.staged);
    steps.putInPlace(ctx, record.bundleLeaf, record.installed, record.stagedLeaf, record.staged);
  });
  if (record.installed !== null) await removeStaged(ctx, record.installed, record.stagedLeaf);
  return outcome('completed', record.version);
}

// A staged update keeps waiting while it is whole, verifies and is newer.
async function keepOrDiscard(ctx, record, stagedNow) {
  if (stagedNow === null) return outcome('rolled-back', record.installedVersion);
  let refused = null;
  if (stagedNow !== record.staged) {
    refused = updateError('ERR_UPDATE_STAGING', 'verify', undefined, 'the staged tree is not the one that was staged', 'replaced');
  }
  if (!refused) refused = await refusal(ctx, record);
  if (!refused) {
    ctx.atStage = { installed: record.installed, installedVersion: record.installedVersion };
    refused = await step(ctx, 'verify', 'ERR_UPDATE_RECOVERY', () => steps.checkNewer(ctx, record.version, 'verify'));
  }
  if (!refused) return { ...outcome('pending', record.version), keep: true };
  ctx.reporter.note('verify', 'discard', 'warn', refused.message, { code: refused.code });
  await removeStaged(ctx, stagedNow, record.stagedLeaf);
  const installedVersion = ctx.atStage ? ctx.atStage.installedVersion : record.installedVersion;
  return outcome('discarded', installedVersion || null, refused);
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
  const stagedNow = steps.stagedNow(ctx, record.stagedLeaf);
  let result;
  if (record.kind === STAGED) {
    steps.openApplications(ctx);
    result = await keepOrDiscard(ctx, record, stagedNow);
  } else {
    const current = ctx.native.inspectMacUpdateDirectory(ctx.applications, record.bundleLeaf);
    if (current === record.staged) {
      // Swapped: what stands at the staged name is the old tree, or what is
      // left of it after a crash inside its removal.
      if (stagedNow !== null) await removeStaged(ctx, stagedNow, record.stagedLeaf);
      result = outcome('completed', record.version);
    } else if (current === record.installed) {
      result = await finishOrDiscard(ctx, record, stagedNow);
    } else {
      throw updateError('ERR_UPDATE_RECOVERY', 'open', undefined,
        `the installed bundle is ${current}, neither the old ${record.installed} nor the new ${record.staged}`);
    }
  }
  if (result.keep) {
    delete result.keep;
  } else {
    ctx.native.removeMacUpdateRecord(ctx.staging, bytes);
  }
  return result;
}

async function withoutRecord(ctx) {
  const staged = steps.stagedNow(ctx);
  if (staged === null) return outcome('nothing', null);
  await removeStaged(ctx, staged);
  return outcome('rolled-back', null);
}

// A crash inside writeMacUpdateRecord leaves a temporary file that only the
// record calls may remove; a write and removal of a marker record gives
// them the chance to. Not while a staged record waits: the write would
// replace it.
function sweepStrayRecords(ctx) {
  const strays = fs.readdirSync(ctx.staging.path).filter((name) => STRAY_RECORD.test(name));
  if (strays.length === 0 || ctx.native.readMacUpdateRecord(ctx.staging) !== null) return;
  const marker = encodeRecord({ sweep: true });
  ctx.native.writeMacUpdateRecord(ctx.staging, marker);
  ctx.native.removeMacUpdateRecord(ctx.staging, marker);
  ctx.reporter.note('clean', 'stray-records', 'info', `asked the record calls to sweep ${strays.join(', ')}`);
}

function open(ctx) {
  steps.lockStaging(ctx, 'open');
  steps.openStaging(ctx, 'open', false);
  steps.openApplications(ctx);
}

async function recover(ctx) {
  await step(ctx, 'lease', 'ERR_UPDATE_LEASE', () => steps.lease(ctx));
  await step(ctx, 'open', 'ERR_UPDATE_RECOVERY', () => open(ctx));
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

// The signal is honoured between the steps up to a swap that recovery
// itself makes; after it recovery only goes forward.
async function recoverUpdate(options, call) {
  const ctx = steps.context('recover', STEPS, recoverOptions(options), callOptions(call));
  // No staging directory: no installation ever got as far as extracting.
  if (!fs.existsSync(ctx.options.stagingPath)) {
    steps.checkAbort(ctx, 'lease');
    return outcome('nothing', null);
  }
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
    steps.closeAll(ctx);
    if (ctx.lease) ctx.native.releaseMacUpdateLease(ctx.lease);
  }
}

module.exports = { recoverUpdate };
