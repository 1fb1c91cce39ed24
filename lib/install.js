'use strict';
// The install roads. stageUpdate makes the new version wait in staging
// while the application runs: extract the authenticated archive (or apply
// the delta) under corvantis-warden, verify the staged bundle and that it
// is newer than the installed one, flush it and leave a staged record.
// installStagedUpdate is what the application calls at quit: take the
// exclusive lease, check that the staged tree is still the one staged and
// still verifies, write the transaction record, swap (or publish where
// nothing is installed), remove the old tree. installUpdate is the one
// after the other, for a host that installs at once.
//
// Up to the swap a failure or an abort leaves what is installed as it was;
// after the swap the road only goes forward.
const { stageOptions, installStagedOptions, callOptions } = require('./options.js');
const steps = require('./steps.js');

const STAGE = [
  ['extract', 'ERR_UPDATE_ARCHIVE', steps.extract],
  ['verify', 'ERR_UPDATE_SIGNATURE', steps.verify],
  ['flush', 'ERR_UPDATE_INSTALL', steps.flush],
];
const AT_QUIT = [
  ['lease', 'ERR_UPDATE_LEASE', steps.lease],
  ['open', 'ERR_UPDATE_INSTALL', steps.open],
  ['verify', 'ERR_UPDATE_SIGNATURE', steps.reverify],
  ['swap', 'ERR_UPDATE_INSTALL', steps.swap],
  ['clean', 'ERR_UPDATE_CLEANUP', steps.clean],
];
// installUpdate verified the tree itself a moment ago and has held the
// staging directory since: it does not verify it twice.
const WHOLE = [...STAGE, ...AT_QUIT.filter(([name]) => name !== 'verify')];

const names = (road) => road.map(([name]) => name);

function installed(ctx) {
  const out = { version: ctx.options.version, bundlePath: ctx.options.bundlePath };
  if (ctx.deltaOutcome !== null) out.delta = ctx.deltaOutcome;
  const bridge = ctx.native;
  const { lease } = ctx;
  // The lease stays held until relaunch() hands it on or release() frees it.
  Object.defineProperty(out, 'lease', { value: lease, enumerable: false });
  Object.defineProperty(out, 'release', { value: () => bridge.releaseMacUpdateLease(lease), enumerable: false });
  return out;
}

async function stageUpdate(options, call) {
  const ctx = steps.context('stage', names(STAGE), stageOptions(options), callOptions(call));
  await steps.walk(ctx, STAGE, { keepLease: false });
  const out = { version: ctx.options.version };
  if (ctx.deltaOutcome !== null) out.delta = ctx.deltaOutcome;
  return out;
}

async function installStagedUpdate(options, call) {
  const ctx = steps.context('install-staged', names(AT_QUIT), installStagedOptions(options), callOptions(call));
  await steps.walk(ctx, AT_QUIT, { keepLease: true });
  return installed(ctx);
}

async function installUpdate(options, call) {
  const ctx = steps.context('install', names(WHOLE), stageOptions(options), callOptions(call));
  await steps.walk(ctx, WHOLE, { keepLease: true });
  return installed(ctx);
}

module.exports = {
  stageUpdate, installStagedUpdate, installUpdate,
  STAGE_STEPS: names(STAGE), AT_QUIT_STEPS: names(AT_QUIT), INSTALL_STEPS: names(WHOLE),
};
