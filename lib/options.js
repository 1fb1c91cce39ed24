'use strict';
// Checks of the options the host passes, before anything is touched. The
// native calls check again; these give the host an error that names the
// option and what it received instead of a fixed native text. A key the
// road does not know is refused: a misspelt "delta" would otherwise mean
// no delta without a word.
const fs = require('node:fs');
const path = require('node:path');
const { optionError } = require('./errors.js');

const DIGEST = /^[0-9a-f]{64}$/;
const ARCHIVE_LIMIT = 8589934592;
const ARCHITECTURES = ['arm64', 'x86_64'];

function refuseType(name, what, value) {
  throw optionError(TypeError, name, what, value);
}

function refuseRange(name, what, value) {
  throw optionError(RangeError, name, what, value);
}

function string(options, name, prefix = '') {
  const value = options[name];
  if (typeof value !== 'string') refuseType(`${prefix}${name}`, 'a string', value);
  if (value === '' || value.includes('\0')) refuseRange(`${prefix}${name}`, 'a non-empty string without NUL', value);
  return value;
}

function absolutePath(options, name, prefix) {
  const value = string(options, name, prefix);
  if (!path.isAbsolute(value)) refuseRange(`${prefix || ''}${name}`, 'an absolute path', value);
  return path.normalize(value);
}

function digest(options, name, prefix = '') {
  const value = options[name];
  if (typeof value !== 'string') refuseType(`${prefix}${name}`, '64 lower-case hexadecimal digits', value);
  if (!DIGEST.test(value)) refuseRange(`${prefix}${name}`, '64 lower-case hexadecimal digits', value);
  return value;
}

function size(options, name, prefix = '') {
  const value = options[name];
  if (typeof value !== 'number') refuseType(`${prefix}${name}`, `an integer from 1 to ${ARCHIVE_LIMIT}`, value);
  if (!Number.isSafeInteger(value) || value < 1 || value > ARCHIVE_LIMIT) {
    refuseRange(`${prefix}${name}`, `an integer from 1 to ${ARCHIVE_LIMIT}`, value);
  }
  return value;
}

function architecture(options) {
  const value = options.architecture;
  if (typeof value !== 'string') refuseType('architecture', `one of ${ARCHITECTURES.join(', ')}`, value);
  if (!ARCHITECTURES.includes(value)) refuseRange('architecture', `one of ${ARCHITECTURES.join(', ')}`, value);
  return value;
}

function flag(options, name) {
  const value = options[name];
  if (value === undefined) return false;
  if (typeof value !== 'boolean') refuseType(name, 'a boolean', value);
  return value;
}

// The bundle's own path: its parent is the folder the swap works in, so a
// trailing slash (which path.normalize would keep) or a symbolic link (whose
// target is not what the parent holds) is refused rather than guessed at.
function bundle(options) {
  const raw = options.bundlePath;
  const bundlePath = absolutePath(options, 'bundlePath');
  if (path.dirname(bundlePath) === bundlePath) refuseRange('bundlePath', 'the path of a bundle, not of /', raw);
  if (raw.endsWith('/')) refuseRange('bundlePath', 'a path without a trailing slash', raw);
  let status = null;
  try { status = fs.lstatSync(bundlePath); } catch { /* absent: published there */ }
  if (status && status.isSymbolicLink()) refuseRange('bundlePath', 'the bundle itself, not a symbolic link to it', raw);
  return bundlePath;
}

function object(value, name) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) refuseType(name, 'an object', value);
  return value;
}

function knownKeys(given, keys, name) {
  for (const key of Object.keys(given)) {
    if (!keys.includes(key)) refuseRange(`${name}.${key}`, `absent: ${name} takes ${keys.join(', ')}`, given[key]);
  }
}

function delta(options) {
  if (options.delta === undefined || options.delta === null) return null;
  const given = object(options.delta, 'delta');
  knownKeys(given, ['path', 'sha256', 'size'], 'delta');
  return {
    path: absolutePath(given, 'path', 'delta.'), sha256: digest(given, 'sha256', 'delta.'), size: size(given, 'size', 'delta.'),
  };
}

// The nearest existing directory at or above a path, resolved.
function existingAncestor(target) {
  let dir = target;
  for (;;) {
    try {
      return { real: fs.realpathSync(dir), rest: path.relative(dir, target), status: fs.statSync(dir) };
    } catch {
      const up = path.dirname(dir);
      if (up === dir) return null;
      dir = up;
    }
  }
}

// The staging directory may not lie inside the installed bundle (the swap
// would carry it away, and staging would leave entries in the bundle), and
// must be on the bundle's file system, where the swap is one rename. Both
// are known before anything is extracted.
function place(options) {
  const staging = existingAncestor(options.stagingPath);
  const bundleHome = existingAncestor(options.bundlePath);
  if (staging === null || bundleHome === null) return;
  const stagingReal = path.join(staging.real, staging.rest);
  const bundleReal = path.join(bundleHome.real, bundleHome.rest);
  if (stagingReal === bundleReal || stagingReal.startsWith(`${bundleReal}/`)) {
    refuseRange('stagingPath', `outside the installed bundle ${options.bundlePath}`, options.stagingPath);
  }
  if (staging.status.dev !== bundleHome.status.dev) {
    refuseRange('stagingPath', `on the file system of the installed bundle ${options.bundlePath}`, options.stagingPath);
  }
}

const STAGE_KEYS = ['archivePath', 'archiveSha256', 'archiveSize', 'bundlePath', 'stagingPath', 'requirement',
  'version', 'architecture', 'installedVersion', 'delta', 'allowDowngrade'];

function stageOptions(options) {
  object(options, 'options');
  knownKeys(options, STAGE_KEYS, 'options');
  const checked = {
    archivePath: absolutePath(options, 'archivePath'),
    archiveSha256: digest(options, 'archiveSha256'),
    archiveSize: size(options, 'archiveSize'),
    bundlePath: bundle(options),
    stagingPath: absolutePath(options, 'stagingPath'),
    requirement: string(options, 'requirement'),
    version: string(options, 'version'),
    architecture: architecture(options),
    installedVersion: options.installedVersion === undefined ? null : string(options, 'installedVersion'),
    delta: delta(options),
    allowDowngrade: flag(options, 'allowDowngrade'),
  };
  place(checked);
  return checked;
}

const INSTALL_STAGED_KEYS = ['bundlePath', 'stagingPath', 'requirement', 'version', 'architecture', 'allowDowngrade'];

function installStagedOptions(options) {
  object(options, 'options');
  knownKeys(options, INSTALL_STAGED_KEYS, 'options');
  const checked = {
    bundlePath: bundle(options),
    stagingPath: absolutePath(options, 'stagingPath'),
    requirement: string(options, 'requirement'),
    version: string(options, 'version'),
    architecture: architecture(options),
    allowDowngrade: flag(options, 'allowDowngrade'),
  };
  place(checked);
  return checked;
}

const RECOVER_KEYS = ['bundlePath', 'stagingPath', 'requirement', 'architecture'];

function recoverOptions(options) {
  object(options, 'options');
  knownKeys(options, RECOVER_KEYS, 'options');
  return {
    bundlePath: bundle(options),
    stagingPath: absolutePath(options, 'stagingPath'),
    requirement: string(options, 'requirement'),
    architecture: architecture(options),
  };
}

// An AbortSignal from another realm or a polyfill is as good as Node's own:
// what the road uses is its shape.
function isSignal(value) {
  return value !== null && typeof value === 'object' && typeof value.aborted === 'boolean' &&
    typeof value.addEventListener === 'function' && typeof value.removeEventListener === 'function';
}

function callOptions(given) {
  if (given === undefined) return {};
  object(given, 'the second argument');
  knownKeys(given, ['signal', 'onProgress', 'log'], 'the second argument');
  const { signal, onProgress, log } = given;
  if (signal !== undefined && !isSignal(signal)) refuseType('signal', 'an AbortSignal', signal);
  if (onProgress !== undefined && typeof onProgress !== 'function') refuseType('onProgress', 'a function', onProgress);
  if (log !== undefined && (log === null || typeof log !== 'object')) {
    refuseType('log', 'an object with debug, info, warn and error', log);
  }
  return { signal, onProgress, log };
}

module.exports = { stageOptions, installStagedOptions, recoverOptions, callOptions, isSignal };
