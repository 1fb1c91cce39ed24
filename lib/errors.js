'use strict';
// The library's coded errors. The native calls keep their fixed texts (one
// text per family, mostly without a code); what a host needs to branch on is
// which step failed and why, so every rejection of the library is an Error
// with a stable code, the step's name, the native error as its cause and,
// where the library could find it out after the failure, a reason word.
//
// Every error the library raises counts as an UpdateError, also the option
// errors, which are TypeError or RangeError as any JavaScript API's are,
// and the abort's, whose name is AbortError as the platform's is: instanceof
// UpdateError asks for the library's mark, not for one prototype.

const CODES = Object.freeze({
  ERR_UPDATE_OPTIONS: 'The update options are not valid',
  ERR_UPDATE_STAGING: 'The staging directory is not private, not empty or not usable',
  ERR_UPDATE_ARCHIVE: 'The update archive could not be authenticated or extracted',
  ERR_UPDATE_SIGNATURE: 'The staged bundle does not satisfy the requirement, version or architecture',
  ERR_UPDATE_DOWNGRADE: 'The update is not newer than the installed version',
  ERR_UPDATE_LEASE_BUSY: 'Another process holds the installation lease',
  ERR_UPDATE_LEASE: 'The installation lease could not be taken safely',
  ERR_UPDATE_INSTALL: 'The staged bundle could not be put in place safely',
  ERR_UPDATE_CLEANUP: 'The update is installed, but the old version could not be removed; recoverUpdate finishes it',
  ERR_UPDATE_ABORTED: 'The update was cancelled before it was put in place',
  ERR_UPDATE_RECORD: 'The transaction record in the staging directory cannot be read',
  ERR_UPDATE_RECOVERY: 'The installation could not be brought back to one whole version',
  ERR_UPDATE_RELAUNCH: 'The updated application could not be started',
  ERR_UPDATE_FEED: 'The update feed could not be fetched or read',
  ERR_UPDATE_FEED_SIGNATURE: 'The update feed is not signed by a trusted key',
  ERR_UPDATE_FEED_EXPIRED: 'The update feed has expired',
  ERR_UPDATE_FEED_ROLLBACK: 'The update feed is older than one already seen',
  ERR_UPDATE_DOWNLOAD: 'The update could not be downloaded',
});

const MARK = Symbol('corvantis-native error');

class UpdateError extends Error {
  constructor(code, step, cause, detail, reason) {
    super(detail ? `${CODES[code]}: ${detail}` : CODES[code], cause === undefined ? undefined : { cause });
    this.name = 'UpdateError';
    this.code = code;
    this.step = step;
    if (reason !== undefined) this.reason = reason;
    Object.defineProperty(this, MARK, { value: true });
  }

  static [Symbol.hasInstance](value) {
    return value instanceof Error && value[MARK] === true;
  }
}

// Marks an error of another class as one of the library's.
function mark(error, code, step) {
  Object.assign(error, { code, step });
  Object.defineProperty(error, MARK, { value: true });
  return error;
}

function updateError(code, step, cause, detail, reason) {
  return new UpdateError(code, step, cause, detail, reason);
}

// An option the host got wrong: TypeError for the wrong kind of value,
// RangeError for a value of the right kind out of its range; the text
// names the option and what it received.
function optionError(Kind, name, what, received, step = 'options') {
  return mark(new Kind(`${CODES.ERR_UPDATE_OPTIONS}: ${name} must be ${what}; received ${describe(received)}`),
    'ERR_UPDATE_OPTIONS', step);
}

function describe(value) {
  if (typeof value === 'string') return JSON.stringify(value.length > 80 ? `${value.slice(0, 80)}…` : value);
  if (typeof value === 'function') return 'a function';
  if (value === null || typeof value !== 'object') return String(value);
  return Array.isArray(value) ? 'an array' : 'an object';
}

// The abort reason is the cause; the name is the platform's, so that a host
// that checks error.name === 'AbortError' finds it.
function abortError(step, signal) {
  const error = updateError('ERR_UPDATE_ABORTED', step, signal ? signal.reason : undefined);
  error.name = 'AbortError';
  return error;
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

module.exports = { CODES, UpdateError, updateError, optionError, abortError, mark, coded };
