'use strict';
// Which version is newer, and which version the installed bundle is. The
// installed bundle's CFBundleShortVersionString is read by corvantis-codesign
// from the signed Info.plist (the project's property-list reader, behind the
// signature check): a bundle whose signature does not hold has no version
// the library can trust, and then does not block an update.
const { codesignAnswer } = require('./codesign.js');

const DOTTED = /^\d+(\.\d+)*$/;

// Negative, zero or positive as a is older, the same or newer than b.
// Dotted numeric versions compare part by part as numbers (1.10.0 is newer
// than 1.9.0; 2.0 is 2.0.0); other texts are only ever equal or unordered
// (NaN).
function compareVersions(a, b) {
  if (!DOTTED.test(a) || !DOTTED.test(b)) return a === b ? 0 : NaN;
  const left = a.split('.').map(BigInt);
  const right = b.split('.').map(BigInt);
  for (let i = 0; i < Math.max(left.length, right.length); i++) {
    const x = left[i] || 0n;
    const y = right[i] || 0n;
    if (x !== y) return x < y ? -1 : 1;
  }
  return 0;
}

// The installed bundle's version, or null when it has no valid signature
// (or no version) to read it from.
async function bundleVersion(bundlePath, signal) {
  const run = await codesignAnswer(bundlePath, { signal });
  if (run.answer === null || run.answer.valid !== true || typeof run.answer.version !== 'string') return null;
  return run.answer.version;
}

module.exports = { compareVersions, bundleVersion };
