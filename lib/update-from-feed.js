'use strict';
// The application's side of the signed feed: checkForUpdate reads the feed
// and says what this installation is offered, downloadUpdate fetches its
// files into private files, and updateFromFeed does both and stages the
// update, by the delta when one is offered and by the full archive when the
// delta fails. The host installs what was staged at quit.
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const { updateError, optionError } = require('./errors.js');
const feed = require('./feed.js');
const { openFeedState, acceptFeed, privateDirectory } = require('./feed-state.js');
const { fetchBounded, downloadFile } = require('./download.js');

const ARCHITECTURES = ['arm64', 'x86_64'];
const MAXIMUM_KEYS = 16;

// TypeError for the wrong kind of value, RangeError for one out of range,
// as the library's other options.
function refuse(name, what, value) {
  const kind = value === undefined || value === null || typeof value === 'object' || typeof value === 'function' ? TypeError : RangeError;
  throw optionError(kind, name, what, value);
}

function httpUrl(value, name) {
  let url = null;
  try {
    url = typeof value === 'string' ? new URL(value) : null;
  } catch {
    url = null;
  }
  if (url === null || (url.protocol !== 'https:' && url.protocol !== 'http:')) refuse(name, 'an http or https URL', value);
  return url.href;
}

function absoluteDirectory(value, name) {
  if (typeof value !== 'string' || !path.isAbsolute(value) || value.includes('\0')) refuse(name, 'an absolute path', value);
  return path.normalize(value);
}

function certificates(ca) {
  if (ca === undefined) return undefined;
  const list = Array.isArray(ca) ? ca : [ca];
  if (list.length === 0 || !list.every((item) => typeof item === 'string' || Buffer.isBuffer(item))) {
    refuse('ca', 'a PEM certificate or a list of them', ca);
  }
  return list;
}

function checkOptions(options) {
  if (options === null || typeof options !== 'object') refuse('options', 'an object', options);
  const { publicKeys, threshold = 1, installedVersion, architecture, channel = 'stable' } = options;
  if (!Array.isArray(publicKeys) || publicKeys.length === 0 || publicKeys.length > MAXIMUM_KEYS ||
    !publicKeys.every((key) => feed.rawPublicKey(key) !== null)) {
    refuse('publicKeys', `a list of 1 to ${MAXIMUM_KEYS} base64 Ed25519 public keys`, publicKeys);
  }
  if (!Number.isSafeInteger(threshold) || threshold < 1 || threshold > publicKeys.length) {
    refuse('threshold', `an integer from 1 to ${publicKeys.length}`, threshold);
  }
  if (typeof installedVersion !== 'string' || !feed.VERSION.test(installedVersion)) refuse('installedVersion', 'a dotted version', installedVersion);
  if (!ARCHITECTURES.includes(architecture)) refuse('architecture', `one of ${ARCHITECTURES.join(', ')}`, architecture);
  if (typeof channel !== 'string' || channel === '') refuse('channel', 'a channel name', channel);
  return {
    feedUrl: httpUrl(options.feedUrl, 'feedUrl'), publicKeys, threshold, installedVersion, architecture, channel,
    stateDirectory: absoluteDirectory(options.stateDirectory, 'stateDirectory'),
    product: options.product === undefined ? null : options.product,
    ca: certificates(options.ca),
  };
}

function callOf(call) {
  if (call === undefined) return {};
  if (call === null || typeof call !== 'object') refuse('the second argument', 'an object', call);
  if (call.signal !== undefined && !(call.signal instanceof AbortSignal)) refuse('signal', 'an AbortSignal', call.signal);
  if (call.onProgress !== undefined && typeof call.onProgress !== 'function') refuse('onProgress', 'a function', call.onProgress);
  return call;
}

function say(log, level, text) {
  try {
    if (log && typeof log[level] === 'function') log[level](text);
  } catch {
    // A host's logger cannot change the outcome.
  }
}

function resolved(file, feedUrl) {
  return { ...file, url: new URL(file.url, feedUrl).href };
}

// What a release offers this installation, its URLs made absolute.
function offerOf(release, installedVersion, feedUrl, ca) {
  const delta = release.deltas.find((item) => item.from === installedVersion) || null;
  const offer = {
    version: release.version, critical: release.critical, notes: release.notes,
    archive: resolved(release.archive, feedUrl),
    delta: delta === null ? null : resolved({ url: delta.url, sha256: delta.sha256, size: delta.size }, feedUrl),
  };
  // The trusted certificates follow the offer to its download unseen.
  Object.defineProperty(offer, 'ca', { value: ca, enumerable: false });
  return offer;
}

async function checkForUpdate(options, call) {
  const given = checkOptions(options);
  const { signal, log } = callOf(call);
  const state = openFeedState(given.stateDirectory);
  const bytes = await fetchBounded(given.feedUrl, feed.LIMITS.feedBytes, { ca: given.ca, signal, stallTimeout: call?.stallTimeout });
  const payload = feed.verifiedPayload(bytes, given.publicKeys, given.threshold);
  if (given.product !== null && payload.product !== given.product) {
    throw updateError('ERR_UPDATE_FEED', 'check', undefined, `the feed is for ${payload.product}, not ${given.product}`);
  }
  const now = Date.now();
  if (Date.parse(payload.expires) <= now) {
    throw updateError('ERR_UPDATE_FEED_EXPIRED', 'check', undefined, `the feed expired at ${payload.expires}`);
  }
  const digest = crypto.createHash('sha256').update(bytes).digest('hex');
  acceptFeed(given.stateDirectory, state, payload, digest);
  const release = feed.chooseRelease(payload, { ...given, bucket: state.bucket, now });
  say(log, 'info', release === null ? `feed serial ${payload.serial}: nothing newer than ${given.installedVersion}`
    : `feed serial ${payload.serial}: ${release.version} is offered`);
  return release === null ? null : offerOf(release, given.installedVersion, given.feedUrl, given.ca);
}

function downloadCall(update, call) {
  if (update === null || typeof update !== 'object' || update.archive === undefined) refuse('update', 'what checkForUpdate resolved', update);
  const { signal, onProgress, stallTimeout } = callOf(call);
  const downloadDirectory = absoluteDirectory(call?.downloadDirectory, 'downloadDirectory');
  privateDirectory(downloadDirectory, (why) => optionError(RangeError, 'downloadDirectory', `a private directory of this user (it ${why})`, downloadDirectory));
  return { directory: downloadDirectory, transfer: { ca: call?.ca ?? update.ca, signal, onProgress, stallTimeout } };
}

// Downloads the offer's files: parts is ['delta', 'archive'] by default
// (the delta only when one is offered). Resolves { delta, archive }, each
// { path, sha256, size } or null.
async function downloadUpdate(update, call) {
  const { directory, transfer } = downloadCall(update, call);
  const parts = call?.parts ?? ['delta', 'archive'];
  const result = { delta: null, archive: null };
  for (const part of ['delta', 'archive']) {
    if (!parts.includes(part) || update[part] === null) continue;
    const extension = part === 'delta' ? 'delta' : 'zip';
    result[part] = await downloadFile(update[part], directory, `Corvantis-${update.version}.${extension}`, transfer);
  }
  return result;
}

function stageOptions(options, update, files) {
  const stage = {
    bundlePath: options.bundlePath, stagingPath: options.stagingPath, requirement: options.requirement,
    architecture: options.architecture, version: update.version, installedVersion: options.installedVersion,
    // Until the archive is fetched its path names no file: should the
    // delta fail inside the library, its own fallback finds nothing, and
    // the road below downloads the archive.
    archivePath: files.archive ? files.archive.path : path.join(options.downloadDirectory, `Corvantis-${update.version}.zip-absent`),
    archiveSha256: update.archive.sha256, archiveSize: update.archive.size,
  };
  if (files.delta) stage.delta = files.delta;
  return stage;
}

// The downloads served their purpose once staged, or failed to.
function removeFiles(files) {
  for (const file of [files.delta, files.archive]) if (file) fs.rmSync(file.path, { force: true });
}

async function stageFrom(stageUpdate, options, update, files, call) {
  try {
    return await stageUpdate(stageOptions(options, update, files), { signal: call.signal, onProgress: call.onProgress, log: call.log });
  } finally {
    removeFiles(files);
  }
}

// Check, download, stage. Resolves null, or { version, delta, critical }
// with the update staged; delta is 'applied', 'fell-back', or null when
// none was offered.
async function updateFromFeed(options, call = {}) {
  const { stageUpdate } = require('./index.js');
  const update = await checkForUpdate(options, call);
  if (update === null) return null;
  const transfer = { ...call, downloadDirectory: options.downloadDirectory };
  const result = (delta) => ({ version: update.version, delta, critical: update.critical });
  if (update.delta !== null) {
    const files = await downloadUpdate(update, { ...transfer, parts: ['delta'] });
    try {
      const staged = await stageFrom(stageUpdate, options, update, files, call);
      if (staged.delta === 'applied') return result('applied');
    } catch (error) {
      if (error.code === 'ERR_UPDATE_ABORTED' || error.code === 'ERR_UPDATE_OPTIONS') throw error;
      say(call.log, 'warn', `the delta to ${update.version} did not stage (${error.message}); downloading the archive`);
    }
  }
  const files = await downloadUpdate(update, { ...transfer, parts: ['archive'] });
  await stageFrom(stageUpdate, options, update, files, call);
  return result(update.delta === null ? null : 'fell-back');
}

module.exports = { checkForUpdate, downloadUpdate, updateFromFeed };
