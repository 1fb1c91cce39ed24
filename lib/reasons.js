'use strict';
// After a failure, the library finds out why by itself, so that a host can
// act on a word instead of parsing a fixed native text (which stays as it
// is). The extractor says only "status 1" for a wrong digest, a wrong size
// or a hard-linked archive; the verifier has one text for a requirement
// typo, a wrong version and another team. Each reason is found by checking
// the thing itself after the program refused it.
const fs = require('node:fs');
const crypto = require('node:crypto');
const { pipeline } = require('node:stream/promises');
const { codesignAnswer, USAGE_STATUS } = require('./codesign.js');

// The archive rules the extractor applies, checked in its order: a single
// link regular file of this user that no one else may write, of the size
// and digest given. All of them holding, the extractor refused what the
// archive holds.
async function archiveReason(file, sha256, size) {
  let status;
  try {
    status = fs.lstatSync(file);
  } catch {
    return 'not-private';
  }
  if (!status.isFile() || status.uid !== process.geteuid() || status.nlink !== 1 || (status.mode & 0o022) !== 0) {
    return 'not-private';
  }
  if (status.size !== size) return 'size';
  const hash = crypto.createHash('sha256');
  try {
    await pipeline(fs.createReadStream(file, { flags: fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW }), hash);
  } catch {
    return 'not-private';
  }
  if (hash.digest('hex') !== sha256) return 'digest';
  return 'unsafe-content';
}

// Why verifyMacBundle refused: corvantis-codesign's answer for the same
// requirement. Gives { reason, detail }.
async function signatureReason(bundlePath, requirement, version, architecture) {
  let run;
  try {
    run = await codesignAnswer(bundlePath, { requirement });
  } catch {
    return { reason: 'signature', detail: null };
  }
  if (run.status === USAGE_STATUS) return { reason: 'requirement-syntax', detail: null };
  const { answer } = run;
  if (answer === null) return { reason: 'signature', detail: null };
  if (!answer.valid) {
    return { reason: answer.reason === 'requirement' ? 'requirement' : 'signature', detail: answer.detail || answer.reason };
  }
  if (answer.version !== version) return { reason: 'version', detail: `the bundle is ${answer.version}` };
  if (!Array.isArray(answer.architectures) || !answer.architectures.includes(architecture)) {
    return { reason: 'architecture', detail: `the bundle is for ${(answer.architectures || []).join(', ') || 'no architecture'}` };
  }
  return { reason: 'signature', detail: null };
}

module.exports = { archiveReason, signatureReason };
