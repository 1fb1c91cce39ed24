'use strict';
// The library's coded errors. The native calls keep their fixed texts (one
// text per family, mostly without a code); what a host needs to branch on is
// which step failed and why, so every rejection of the library is an Error
// with a stable code, the step's name and the native error as its cause.

const CODES = Object.freeze({
  ERR_UPDATE_OPTIONS: 'The update options are not valid',
  ERR_UPDATE_STAGING: 'The staging directory is not private, not empty or not usable',
  ERR_UPDATE_ARCHIVE: 'The update archive could not be authenticated or extracted',
  ERR_UPDATE_SIGNATURE: 'The staged bundle does not satisfy the requirement, version or architecture',
  ERR_UPDATE_LEASE_BUSY: 'Another process holds the installation lease',
  ERR_UPDATE_LEASE: 'The installation lease could not be taken safely',
  ERR_UPDATE_INSTALL: 'The staged bundle could not be put in place safely',
  ERR_UPDATE_CLEANUP: 'The update is installed, but the old version could not be removed; recoverUpdate finishes it',
  ERR_UPDATE_ABORTED: 'The update was cancelled before it was put in place',
  ERR_UPDATE_RECORD: 'The transaction record in the staging directory cannot be read',
  ERR_UPDATE_RECOVERY: 'The installation could not be brought back to one whole version',
  ERR_UPDATE_RELAUNCH: 'The updated application could not be started',
  ERR_UPDATE_FEED: 'The update feed is malformed or too large',
  ERR_UPDATE_FEED_SIGNATURE: 'The update feed is not signed by enough trusted keys',
  ERR_UPDATE_FEED_EXPIRED: 'The update feed has expired',
  ERR_UPDATE_FEED_ROLLBACK: 'The update feed is older than one accepted before',
  ERR_UPDATE_DOWNLOAD: 'The update could not be downloaded whole and authenticated',
});

class UpdateError extends Error {
  constructor(code, step, cause, detail) {
    super(detail ? `${CODES[code]}: ${detail}` : CODES[code], cause === undefined ? undefined : { cause });
    this.name = 'UpdateError';
    this.code = code;
    this.step = step;
  }
}

function updateError(code, step, cause, detail) {
  return new UpdateError(code, step, cause, detail);
}

// Runs one step; a failure that is not already coded gets the step's code.
async function coded(code, step, action) {
  try {
    return await action();
  } catch (error) {
    if (error instanceof UpdateError) throw error;
    throw updateError(code, step, error);
  }
}

module.exports = { CODES, UpdateError, updateError, coded };
