'use strict';
// The one place that names the folder of the built add-ons and programs,
// and the one loader for them. CMake, the scripts and the package files all
// ask this file, so the folder is named the same way everywhere: Node's own
// process.platform and process.arch, the values npm's "os" and "cpu" use.
//
// Production code never reads the environment to choose which binaries it
// runs: the folder is the package's own. Only the project's test and
// benchmark commands point it elsewhere (the sanitizer build), through
// useNativeDir, which the package's exports do not reach.
const fs = require('node:fs');
const path = require('node:path');
const { mark } = require('./errors.js');

const PACKAGE_ROOT = path.resolve(__dirname, '..');
const SANITIZE_SUFFIX = '-sanitize';
const MISSING_CODE = 'ERR_CORVANTIS_NATIVE_MISSING';

// The Debian package behind each shared library the binaries link, so that
// a consumer told about a missing library is told what to install. The
// README's runtime-library list says the same;
// lib/test/runtime_libraries.test.js compares both with what the built
// binaries need.
const DEBIAN_PACKAGES = Object.freeze({
  'libarchive.so.13': 'libarchive13',
  'libacl.so.1': 'libacl1',
  'libcrypto.so.3': 'libssl3',
  'libplist-2.0.so.3': 'libplist3',
  'libxml2.so.2': 'libxml2',
  'libzstd.so.1': 'libzstd1',
  'libdivsufsort.so.3': 'libdivsufsort3',
  'libcairo.so.2': 'libcairo2',
  'libpango-1.0.so.0': 'libpango-1.0-0',
  'libpangocairo-1.0.so.0': 'libpangocairo-1.0-0',
  'libgobject-2.0.so.0': 'libglib2.0-0',
  'libm.so.6': 'libc6',
  'libc.so.6': 'libc6',
  'ld-linux-x86-64.so.2': 'libc6',
});

// Shared libraries that ship inside the native folder itself.
const SHIPPED_LIBRARIES = Object.freeze(['libcorvantis-appkit.so']);

// Shared libraries of DEBIAN_PACKAGES that binaries open when they first
// need them instead of linking them, and which binaries: the verifier's
// seal reader opens libxml2, whose own dependencies (ICU among them) would
// slow every start of a program that checks a lone Mach-O file.
const OPENED_LIBRARIES = Object.freeze({
  'libxml2.so.2': Object.freeze(['corvantis-codesign', 'sysbridge.node']),
});

let injectedDir = null;

// "linux-x64"; the sanitizer build keeps a folder of its own beside it.
function folderName({ platform = process.platform, arch = process.arch, sanitize = false } = {}) {
  return `${platform}-${arch}${sanitize ? SANITIZE_SUFFIX : ''}`;
}

function defaultDir(options) {
  return path.join(PACKAGE_ROOT, 'dist', 'native', folderName(options));
}

// For the project's own test and benchmark commands only (a preload that
// scripts/test and scripts/bench put into NODE_OPTIONS); null goes back to
// the package's folder.
function useNativeDir(dir) {
  injectedDir = dir === null ? null : path.resolve(dir);
}

function nativeDir() {
  return injectedDir || defaultDir();
}

// Installed from a registry or a tarball, the package sits in a
// node_modules folder, where there is no build to run.
function installedAsDependency() {
  return PACKAGE_ROOT.split(path.sep).includes('node_modules');
}

function supportedFolders() {
  const manifest = require('../package.json');
  return manifest.os.flatMap((platform) => manifest.cpu.map((arch) => folderName({ platform, arch })));
}

// The error of every failure to find or load a binary: coded like the
// library's other errors (instanceof UpdateError holds), with the step that
// failed and what is missing.
class NativeLoadError extends Error {
  constructor(message, { file, library, cause }) {
    super(message, cause === undefined ? undefined : { cause });
    this.name = 'NativeLoadError';
    mark(this, MISSING_CODE, 'load');
    this.file = file;
    if (library !== undefined) this.library = library;
  }
}

function remedy() {
  const supported = supportedFolders();
  const here = folderName();
  if (!supported.includes(here)) {
    return `corvantis-native ships binaries for ${supported.join(', ')} only, and this machine is ${here}`;
  }
  if (installedAsDependency()) {
    return 'the installed package is incomplete: reinstall it (npm install corvantis-native, ' +
      'or remove node_modules/corvantis-native and run npm install)';
  }
  return `build them into ${nativeDir()} with npm run build`;
}

function missing(file) {
  return new NativeLoadError(`corvantis-native has no binaries for ${folderName()}: ${file} is missing; ` +
    `${remedy()}`, { file });
}

// A shared library the dynamic loader could not find, named with what
// brings it: the package itself, or a Debian package to install.
function libraryMissing(file, library, cause) {
  const fix = SHIPPED_LIBRARIES.includes(library)
    ? `it ships beside it in ${path.dirname(file)}; ${remedy()}`
    : `install the Debian package ${DEBIAN_PACKAGES[library] || 'that provides it'} ` +
      '(the README lists every runtime library the binaries need)';
  return new NativeLoadError(`corvantis-native cannot load ${file}: the shared library ${library} ` +
    `is missing; ${fix}`, { file, library, cause });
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

// The dynamic loader's own text begins with the library it could not open.
const UNOPENED_LIBRARY = /^([^\s:]+): cannot open shared object file/m;

function loadAddon(name) {
  const file = binaryPath(`${name}.node`);
  try {
    return require(file);
  } catch (error) {
    const unopened = error instanceof Error && error.code === 'ERR_DLOPEN_FAILED' && UNOPENED_LIBRARY.exec(error.message);
    if (unopened) throw libraryMissing(file, unopened[1], error);
    throw error;
  }
}

// An add-on's exports as a plain module object: the add-ons define their
// functions as non-enumerable properties, which Object.keys and spreading
// would miss.
function moduleObject(addon) {
  return Object.fromEntries(Object.getOwnPropertyNames(addon).map((key) => [key, addon[key]]));
}

module.exports = {
  PACKAGE_ROOT, DEBIAN_PACKAGES, SHIPPED_LIBRARIES, OPENED_LIBRARIES, NativeLoadError,
  folderName, defaultDir, useNativeDir, nativeDir, binaryPath, hasBinary, loadAddon, moduleObject,
};
