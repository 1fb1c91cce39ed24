'use strict';
// relaunch: the last step of the road. The exclusive lease that
// installUpdate kept is made inheritable and the process replaces itself
// with the updated application, which adopts the lease with
// adoptUpdateLease, so no other installer can step in between. The
// descriptor's number travels in the environment, or in the arguments when
// the host gives a function that places it.
const native = require('./native.js');
const { updateError, optionError } = require('./errors.js');

const LEASE_VARIABLE = 'CORVANTIS_UPDATE_LEASE';

function environment(given, descriptor) {
  const env = typeof given === 'function' ? given(descriptor) : given;
  const base = env === undefined ? Object.entries(process.env).map(([name, value]) => `${name}=${value}`) : [...env];
  const kept = base.filter((entry) => !entry.startsWith(`${LEASE_VARIABLE}=`) && entry.indexOf('=') > 0);
  return [...kept, `${LEASE_VARIABLE}=${descriptor}`];
}

function relaunch(update, { path: program, args = [], env } = {}) {
  if (!update || update.lease === undefined) {
    throw optionError(TypeError, 'the first argument', 'what installUpdate or installStagedUpdate resolved to', update, 'relaunch');
  }
  if (typeof program !== 'string') throw optionError(TypeError, 'path', 'the absolute path of the program to run', program, 'relaunch');
  if (!program.startsWith('/')) throw optionError(RangeError, 'path', 'the absolute path of the program to run', program, 'relaunch');
  const sysbridge = native.loadAddon('sysbridge');
  let descriptor;
  try {
    descriptor = sysbridge.prepareMacUpdateLeaseExec(update.lease);
  } catch (error) {
    throw updateError('ERR_UPDATE_LEASE', 'relaunch', error);
  }
  // Everything the host gives is evaluated here, after the descriptor was
  // made inheritable: whatever fails, it is made close-on-exec again, so no
  // program started later keeps the lease after release().
  try {
    const argv = typeof args === 'function' ? args(descriptor) : args;
    sysbridge.replaceProcess(program, argv, environment(env, descriptor));
  } catch (error) {
    sysbridge.cancelMacUpdateLeaseExec(update.lease);
    throw updateError('ERR_UPDATE_RELAUNCH', 'relaunch', error);
  }
}

// Frees a lease the library handed out: an installation's (what its
// release() does) or the one adoptUpdateLease took over in the relaunched
// process, which then finishes its own start before recoverUpdate, which
// takes the lease itself. null (nothing adopted) is allowed.
function releaseUpdateLease(lease) {
  if (lease === null || lease === undefined) return;
  const sysbridge = native.loadAddon('sysbridge');
  try {
    sysbridge.releaseMacUpdateLease(lease);
  } catch {
    throw optionError(TypeError, 'lease', 'a lease the library handed out', lease, 'release');
  }
}

// In the relaunched application: take over the lease its predecessor
// handed across the exec. Returns the lease handle, or null when this
// process was not started by relaunch().
function adoptUpdateLease(bundlePath, descriptor = process.env[LEASE_VARIABLE]) {
  if (descriptor === undefined) return null;
  const number = Number(descriptor);
  const sysbridge = native.loadAddon('sysbridge');
  try {
    return sysbridge.adoptMacUpdateLease(bundlePath, number);
  } catch (error) {
    throw updateError('ERR_UPDATE_LEASE', 'adopt', error);
  } finally {
    if (process.env[LEASE_VARIABLE] === String(descriptor)) delete process.env[LEASE_VARIABLE];
  }
}

module.exports = { relaunch, adoptUpdateLease, releaseUpdateLease, LEASE_VARIABLE };
