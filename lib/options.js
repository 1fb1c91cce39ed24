'use strict';
// Checks of the options the host passes, before anything is touched. The
// native calls check again; these give the host a coded error that names
// the option instead of a fixed native text.
const path = require('node:path');
const { updateError } = require('./errors.js');

const DIGEST = /^[0-9a-f]{64}$/;
const ARCHIVE_LIMIT = 8589934592;
const ARCHITECTURES = ['arm64', 'x86_64'];

function refuse(name, what) {
  throw updateError('ERR_UPDATE_OPTIONS', 'options', undefined, `${name} must be ${what}`);
}

function absolutePath(options, name) {
  const value = options[name];
  if (typeof value !== 'string' || !path.isAbsolute(value) || value.includes('\0')) refuse(name, 'an absolute path');
  return path.normalize(value);
}

function text(options, name) {
  const value = options[name];
  if (typeof value !== 'string' || value === '' || value.includes('\0')) refuse(name, 'a non-empty string');
  return value;
}

function digest(options, name) {
  if (typeof options[name] !== 'string' || !DIGEST.test(options[name])) refuse(name, '64 lower-case hexadecimal digits');
  return options[name];
}

function size(options, name) {
  const value = options[name];
  if (!Number.isSafeInteger(value) || value < 1 || value > ARCHIVE_LIMIT) refuse(name, `an integer from 1 to ${ARCHIVE_LIMIT}`);
  return value;
}

function architecture(options) {
  if (!ARCHITECTURES.includes(options.architecture)) refuse('architecture', `one of ${ARCHITECTURES.join(', ')}`);
  return options.architecture;
}

function bundle(options) {
  const bundlePath = absolutePath(options, 'bundlePath');
  if (path.dirname(bundlePath) === bundlePath) refuse('bundlePath', 'the path of a bundle, not of /');
  return bundlePath;
}

function object(value, name) {
  if (value === null || typeof value !== 'object') refuse(name, 'an object');
  return value;
}

function delta(options) {
  if (options.delta === undefined || options.delta === null) return null;
  const given = object(options.delta, 'delta');
  return { path: absolutePath(given, 'path'), sha256: digest(given, 'sha256'), size: size(given, 'size') };
}

function installOptions(options) {
  object(options, 'options');
  return {
    archivePath: absolutePath(options, 'archivePath'),
    archiveSha256: digest(options, 'archiveSha256'),
    archiveSize: size(options, 'archiveSize'),
    bundlePath: bundle(options),
    stagingPath: absolutePath(options, 'stagingPath'),
    requirement: text(options, 'requirement'),
    version: text(options, 'version'),
    architecture: architecture(options),
    installedVersion: options.installedVersion === undefined ? null : text(options, 'installedVersion'),
    delta: delta(options),
  };
}

function recoverOptions(options) {
  object(options, 'options');
  return {
    bundlePath: bundle(options),
    stagingPath: absolutePath(options, 'stagingPath'),
    requirement: text(options, 'requirement'),
    architecture: architecture(options),
  };
}

function callOptions(given) {
  if (given === undefined) return {};
  object(given, 'the second argument');
  const { signal, onProgress, log } = given;
  if (signal !== undefined && !(signal instanceof AbortSignal)) refuse('signal', 'an AbortSignal');
  if (onProgress !== undefined && typeof onProgress !== 'function') refuse('onProgress', 'a function');
  if (log !== undefined && (log === null || typeof log !== 'object')) refuse('log', 'an object with debug, info, warn and error');
  return { signal, onProgress, log };
}

module.exports = { installOptions, recoverOptions, callOptions };
