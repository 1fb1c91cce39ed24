'use strict';
// What the host does after a crash: take the lease, read the transaction
// record, and bring the installation to one whole version. The swap is
// atomic, so the installed name always holds a whole bundle; the record
// tells which one it should be and what is left to remove.
const { sysbridgePath } = require('../scripts/lib/native.js');
const layout = require('./layout.js');

const sysbridge = require(sysbridgePath);
const { BUNDLE } = layout;

function say(text) {
  process.stdout.write(`resume      ${text}\n`);
}

// The old tree (or a staged tree that never got a record) is removed only
// by the identity we saw, never by name alone.
function removeStaged(staging) {
  const identity = sysbridge.inspectMacUpdateDirectory(staging, BUNDLE);
  if (identity === null) return false;
  sysbridge.removeMacUpdateTree(staging, BUNDLE, identity);
  return true;
}

async function finish(where, transaction, handles) {
  const { applications, staging } = handles;
  const current = sysbridge.inspectMacUpdateDirectory(applications, BUNDLE);
  const stagedNow = sysbridge.inspectMacUpdateDirectory(staging, BUNDLE);
  if (current === transaction.installed && stagedNow === transaction.staged) {
    // Flushed and recorded but not swapped: the staged tree was verified
    // before the record was written; check it again, then go on.
    await sysbridge.verifyMacBundle(where.stagedApp, transaction.requirement, transaction.to, transaction.architecture);
    sysbridge.syncMacUpdateTree(staging, BUNDLE, transaction.staged);
    sysbridge.exchangeMacUpdateDirectories(applications, BUNDLE, transaction.installed, staging, BUNDLE, transaction.staged);
    say(`swapped ${transaction.to} in`);
  } else if (current !== transaction.staged) {
    throw new Error('the installed bundle is neither the old nor the new one');
  }
  if (sysbridge.inspectMacUpdateDirectory(staging, BUNDLE) === transaction.installed) {
    sysbridge.removeMacUpdateTree(staging, BUNDLE, transaction.installed);
    say(`removed the old ${transaction.from} tree`);
  }
}

async function resume(sandbox) {
  const where = layout.paths(sandbox);
  const lease = sysbridge.acquireMacUpdateLease(where.installed, true);
  if (lease === null) throw new Error('another installer holds the lease');
  const applications = sysbridge.openMacUpdateDirectory(where.applications, false);
  const staging = sysbridge.openMacUpdateDirectory(where.staging, true);
  try {
    const bytes = sysbridge.readMacUpdateRecord(staging);
    if (bytes === null) {
      if (removeStaged(staging)) say('no transaction record: removed the unfinished staged tree');
      else say('no transaction record and nothing staged');
    } else {
      await finish(where, layout.parseRecord(bytes), { applications, staging });
      sysbridge.removeMacUpdateRecord(staging, bytes);
      say('removed the transaction record');
    }
    say(`installed is Corvantis ${layout.installedVersion(where.installed)}`);
  } finally {
    sysbridge.closeMacUpdateDirectory(applications);
    sysbridge.closeMacUpdateDirectory(staging);
    sysbridge.releaseMacUpdateLease(lease);
  }
}

module.exports = { resume };
