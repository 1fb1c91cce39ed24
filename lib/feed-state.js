'use strict';
// What an installation remembers about the feed, in a private directory
// of its own: the highest serial accepted (with the payload's digest and
// expiry) so that an older feed, however validly signed, is refused; and a
// random rollout bucket in [0, 1), drawn once, so that a staged rollout
// reaches the same installations as the days pass.
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const { updateError, optionError } = require('./errors.js');

const STATE_FILE = 'feed-state.json';
const STATE_LIMIT = 4096;
const BUCKET_RESOLUTION = 2 ** 47;

function refuseDirectory(directory, why) {
  return optionError(RangeError, 'stateDirectory', `a private directory of this user (it ${why})`, directory);
}

// The directory is made private when absent; an existing one must be a
// directory of this user that no one else may enter, not a link to one.
function privateDirectory(directory, refuse) {
  try {
    fs.mkdirSync(directory, { mode: 0o700 });
  } catch (error) {
    if (error.code !== 'EEXIST') throw refuse('cannot be made', error);
  }
  const status = fs.lstatSync(directory);
  if (!status.isDirectory()) throw refuse('is not a directory');
  if (status.uid !== process.geteuid()) throw refuse('belongs to another user');
  if ((status.mode & 0o077) !== 0) throw refuse('may be read or written by others');
  return directory;
}

function readState(directory) {
  let descriptor = -1;
  try {
    descriptor = fs.openSync(path.join(directory, STATE_FILE), fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW);
    const status = fs.fstatSync(descriptor);
    if (!status.isFile() || status.size > STATE_LIMIT) return null;
    const state = JSON.parse(fs.readFileSync(descriptor, 'utf8'));
    return validState(state) ? state : null;
  } catch (error) {
    if (error.code === 'ENOENT') return { serial: 0, digest: null, expires: null, bucket: null };
    return null;
  } finally {
    if (descriptor >= 0) fs.closeSync(descriptor);
  }
}

function validState(state) {
  return state !== null && typeof state === 'object' && Number.isSafeInteger(state.serial) && state.serial >= 0 &&
    (state.digest === null || typeof state.digest === 'string') &&
    (state.bucket === null || (typeof state.bucket === 'number' && state.bucket >= 0 && state.bucket < 1));
}

// Written beside the old one and renamed over it, so that a crash leaves
// either state whole.
function writeState(directory, state) {
  const temporary = path.join(directory, `.${STATE_FILE}.${crypto.randomBytes(6).toString('hex')}`);
  const flags = fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_EXCL | fs.constants.O_NOFOLLOW;
  const descriptor = fs.openSync(temporary, flags, 0o600);
  try {
    fs.writeFileSync(descriptor, JSON.stringify(state));
    fs.fsyncSync(descriptor);
  } finally {
    fs.closeSync(descriptor);
  }
  try {
    fs.renameSync(temporary, path.join(directory, STATE_FILE));
  } catch (error) {
    fs.rmSync(temporary, { force: true });
    throw error;
  }
}

// Opens the state, drawing the rollout bucket on first use.
function openFeedState(directory) {
  privateDirectory(directory, (why) => refuseDirectory(directory, why));
  const state = readState(directory);
  if (state === null) {
    throw updateError('ERR_UPDATE_FEED', 'check', undefined, `${path.join(directory, STATE_FILE)} is not a state this library wrote`);
  }
  if (state.bucket === null) {
    state.bucket = crypto.randomInt(0, BUCKET_RESOLUTION) / BUCKET_RESOLUTION;
    writeState(directory, state);
  }
  return state;
}

// A feed is accepted only when its serial is not below the one remembered;
// the same serial must carry the same payload, or two feeds could be mixed.
function acceptFeed(directory, state, payload, digest) {
  if (payload.serial < state.serial || (payload.serial === state.serial && digest !== state.digest)) {
    throw updateError('ERR_UPDATE_FEED_ROLLBACK', 'check', undefined,
      `serial ${payload.serial} after serial ${state.serial} was accepted`);
  }
  if (payload.serial === state.serial) return state;
  const next = { ...state, serial: payload.serial, digest, expires: payload.expires };
  writeState(directory, next);
  return next;
}

module.exports = { openFeedState, acceptFeed, privateDirectory, STATE_FILE };
