'use strict';
// The record the library keeps in the staging directory. Two kinds:
// - staged: a verified, flushed tree waits to be installed at quit; which
//   tree (by identity), which version, and what was installed when it was
//   staged (identity and version, so that the install at quit need not read
//   the installed bundle again when it is still the same one);
// - transaction: an update between its swap's record and its clean-up:
//   which directories (by identity) are swapped, under which names, and
//   which version comes in.
// A staged record is replaced by the transaction record when the install
// at quit begins. The native side keeps it private, durable and opaque; its
// format is ours.
const { updateError } = require('./errors.js');

const FORMAT = 1;
const STAGED = 'staged';

function encodeRecord(fields) {
  return Buffer.from(`${JSON.stringify({ format: FORMAT, ...fields })}\n`);
}

function encodeStaged(fields) {
  return encodeRecord({ kind: STAGED, ...fields });
}

function isIdentity(value) {
  return typeof value === 'string' && /^\d+:\d+$/.test(value);
}

function optionalText(value) {
  return value === undefined || value === null || typeof value === 'string';
}

function decodeRecord(bytes) {
  let fields;
  try {
    fields = JSON.parse(bytes.toString('utf8'));
  } catch (error) {
    throw updateError('ERR_UPDATE_RECORD', 'read', error, 'it is not JSON');
  }
  const ours = fields !== null && typeof fields === 'object' && fields.format === FORMAT;
  if (ours && fields.sweep === true) return { sweep: true };
  if (ours && fields.kind === STAGED) {
    const valid = typeof fields.stagedLeaf === 'string' && typeof fields.version === 'string' &&
      isIdentity(fields.staged) && (fields.installed === null || isIdentity(fields.installed)) &&
      optionalText(fields.installedVersion);
    if (!valid) throw updateError('ERR_UPDATE_RECORD', 'read', undefined, 'unknown format');
    return { installedVersion: null, ...fields };
  }
  const valid = ours && fields.kind === undefined &&
    typeof fields.bundleLeaf === 'string' && typeof fields.stagedLeaf === 'string' &&
    typeof fields.version === 'string' && isIdentity(fields.staged) &&
    (fields.installed === null || isIdentity(fields.installed)) && optionalText(fields.previousVersion);
  if (!valid) throw updateError('ERR_UPDATE_RECORD', 'read', undefined, 'unknown format');
  return { previousVersion: null, ...fields };
}

module.exports = { STAGED, encodeRecord, encodeStaged, decodeRecord };
