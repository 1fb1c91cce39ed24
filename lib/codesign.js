'use strict';
// Asks corvantis-codesign (under corvantis-warden) what it finds in a
// bundle: its JSON answer says whether the signature holds, and why not
// (the first file that differs), or the bundle's identifier, architectures
// and version, read from its signed Info.plist by the same property-list
// reader the verifier uses. The library asks only after verifyMacBundle
// refused, or for the installed bundle's version.
const native = require('./native.js');
const { runSupervised } = require('./supervised.js');

const USAGE_STATUS = 2;

// { status, answer } where answer is the parsed object or null; a
// requirement that does not parse gives status 2 and no answer.
async function codesignAnswer(bundlePath, { requirement, signal } = {}) {
  const args = ['verify'];
  if (requirement !== undefined) args.push('--requirement', requirement);
  args.push('--', bundlePath);
  const run = await runSupervised(native.binaryPath('corvantis-warden'), native.binaryPath('corvantis-codesign'), args,
    { signal, stdout: true });
  let answer = null;
  try { answer = JSON.parse(run.stdout); } catch { /* no answer */ }
  return { status: run.status, answer, aborted: run.aborted };
}

module.exports = { codesignAnswer, USAGE_STATUS };
