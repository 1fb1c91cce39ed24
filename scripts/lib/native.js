'use strict';
// Where the suites find the built add-ons and programs: the package's own
// loader names the folder; the test runner points CORVANTIS_NATIVE_DIR at
// the plain or the sanitizer build.
const path = require('node:path');
const { PACKAGE_ROOT, nativeDir: currentDir } = require('../../lib/native.js');

const root = PACKAGE_ROOT;
const nativeDir = currentDir();

module.exports = {
  root,
  nativeDir,
  sysbridgePath: path.join(nativeDir, 'sysbridge.node'),
  menubadgePath: path.join(nativeDir, 'menubadge.node'),
  unzipPath: path.join(nativeDir, 'corvantis-unzip'),
  wardenPath: path.join(nativeDir, 'corvantis-warden'),
  codesignPath: path.join(nativeDir, 'corvantis-codesign'),
  buildDir: process.env.CORVANTIS_BUILD_DIR || path.join(root, 'build',
    process.env.CORVANTIS_SANITIZE === '1' ? 'sanitize' : 'release'),
};
