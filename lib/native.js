'use strict';
// The one place that names the folder of the built add-ons and programs,
// and the one loader for them. CMake, the scripts and the package files all
// ask this file, so the folder is named the same way everywhere: Node's own
// process.platform and process.arch, the values npm's "os" and "cpu" use.
const fs = require('node:fs');
const path = require('node:path');

const PACKAGE_ROOT = path.resolve(__dirname, '..');
const SANITIZE_SUFFIX = '-sanitize';

// "linux-x64"; the sanitizer build keeps a folder of its own beside it.
function folderName({ platform = process.platform, arch = process.arch, sanitize = false } = {}) {
  return `${platform}-${arch}${sanitize ? SANITIZE_SUFFIX : ''}`;
}

function defaultDir(options) {
  return path.join(PACKAGE_ROOT, 'dist', 'native', folderName(options));
}

// The project's own test commands point CORVANTIS_NATIVE_DIR at the plain
// or the sanitizer build; a consumer never needs to set it.
function nativeDir() {
  return process.env.CORVANTIS_NATIVE_DIR || defaultDir();
}

function missing(file) {
  const error = new Error(`corvantis-native has no binaries for ${folderName()}: ` +
    `${file} is missing (the package builds them into ${nativeDir()} with npm run build)`);
  error.code = 'ERR_CORVANTIS_NATIVE_MISSING';
  return error;
}

// Path of a program or add-on in the native folder; throws naming the folder
// when it is not there.
function binaryPath(name) {
  const file = path.join(nativeDir(), name);
  if (!fs.existsSync(file)) throw missing(file);
  return file;
}

function hasBinary(name) {
  return fs.existsSync(path.join(nativeDir(), name));
}

function loadAddon(name) {
  return require(binaryPath(`${name}.node`));
}

module.exports = { PACKAGE_ROOT, folderName, defaultDir, nativeDir, binaryPath, hasBinary, loadAddon };
