'use strict';
// Where the suites and benchmarks find the built add-ons and programs: the
// folder CORVANTIS_NATIVE_DIR names (scripts/test and scripts/bench set it
// to the plain or the sanitizer build), else the package's own. Loading
// this file also points the library under test at that folder; the two
// commands preload it into every Node process they start (NODE_OPTIONS),
// so that a child process of a test finds the same binaries. The library
// itself never reads the variable.
const path = require('node:path');
const native = require('../../lib/native.js');

const root = native.PACKAGE_ROOT;
const nativeDir = process.env.CORVANTIS_NATIVE_DIR ? path.resolve(process.env.CORVANTIS_NATIVE_DIR) : native.defaultDir();
native.useNativeDir(nativeDir);

const PRELOAD = path.join(__dirname, 'inject-native-dir.js');
const PRELOAD_OPTION = new RegExp(`\\s*--require[=\\s]+"?${PRELOAD.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}"?`, 'g');

// The environment for a process that must not be pointed at the build
// under test: a consumer of the packed package, which finds the binaries
// in its own copy, or another user, who may not be able to read the
// checkout the preload lives in.
function withoutInjection(env = process.env) {
  const result = { ...env };
  delete result.CORVANTIS_NATIVE_DIR;
  if (result.NODE_OPTIONS !== undefined) {
    result.NODE_OPTIONS = result.NODE_OPTIONS.replace(PRELOAD_OPTION, '').trim();
    if (result.NODE_OPTIONS === '') delete result.NODE_OPTIONS;
  }
  return result;
}

module.exports = {
  root,
  nativeDir,
  PRELOAD,
  withoutInjection,
  sysbridgePath: path.join(nativeDir, 'sysbridge.node'),
  digestPath: path.join(nativeDir, 'digest.node'),
  menubadgePath: path.join(nativeDir, 'menubadge.node'),
  unzipPath: path.join(nativeDir, 'corvantis-unzip'),
  wardenPath: path.join(nativeDir, 'corvantis-warden'),
  codesignPath: path.join(nativeDir, 'corvantis-codesign'),
  buildDir: process.env.CORVANTIS_BUILD_DIR || path.join(root, 'build',
    process.env.CORVANTIS_SANITIZE === '1' ? 'sanitize' : 'release'),
};
