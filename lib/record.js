'use strict';
// The transaction record the library keeps in the staging directory while
// an update is between its flush and its clean-up: which directories (by
// identity) are swapped, under which names, and which version comes in.
// The native side keeps it private, durable and opaque; its format is ours.
const { updateError } = require('./errors.js');

const FORMAT = 1;

function encodeRecord(fields) {
  return Buffer.from(`${JSON.stringify({ format: FORMAT, ...fields })}\n`);
}

function isIdentity(value) {
  return typeof value === 'string' && /^\d+:\d+$/.test(value);
}

function decodeRecord(bytes) {
  let fields;
  try {
    fields = JSON.parse(bytes.toString('utf8'));
  } catch (error) {
    throw updateError('ERR_UPDATE_RECORD', 'read', error, 'it is not JSON');
  }
  if (fields !== null && typeof fields === 'object' && fields.format === FORMAT && fields.sweep === true) {
    return { sweep: true };
  }
  const valid = fields !== null && typeof fields === 'object' && fields.format === FORMAT &&
    typeof fields.bundleLeaf === 'string' && typeof fields.stagedLeaf === 'string' &&
    typeof fields.version === 'string' && isIdentity(fields.staged) &&
    (fields.installed === null || isIdentity(fields.installed)) &&
    (fields.previousVersion === undefined || fields.previousVersion === null || typeof fields.previousVersion === 'string');
  if (!valid) throw updateError('ERR_UPDATE_RECORD', 'read', undefined, 'unknown format');
  return { previousVersion: null, ...fields };
}

module.exports = { encodeRecord, decodeRecord };
