'use strict';
// Where the built add-ons and programs are. The test runner points
// CORVANTIS_NATIVE_DIR at the plain or the sanitizer build.
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const nativeDir = process.env.CORVANTIS_NATIVE_DIR ||
  path.join(root, 'dist', 'native', `${process.platform}-${process.arch}`);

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
