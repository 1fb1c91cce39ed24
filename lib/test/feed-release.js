'use strict';
// The feed suites' release: 1.0.0 and 2.0.0 published once per file with
// corvantis-release (keygen, publish, publish --previous) into a publish
// folder readable by all, and a way to sign other payloads with the same
// key for the rows that need a feed of their own.
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const { execFileSync } = require('node:child_process');
const feed = require('../feed.js');
const { bundles } = require('./fixtures.js');
const { makeScratch, removeScratch } = require('../../scripts/lib/scratch.js');

const RELEASE_TOOL = path.join(__dirname, '..', 'release', 'corvantis-release.js');

let made = null;

function release(args) {
  return execFileSync(process.execPath, [RELEASE_TOOL, ...args], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
}

function published() {
  if (made !== null) return made;
  const built = bundles();
  const dir = makeScratch('corvantis-feed-release-', 0o755);
  process.on('exit', () => removeScratch(dir));
  const keyFile = path.join(dir, 'release.key');
  const publicKey = release(['keygen', keyFile]).trim().split('\n').pop();
  const out = path.join(dir, 'publish');
  release(['publish', '--key', keyFile, '--app', built.v1.app, '--version', built.v1.version, '--out', out,
    '--requirement', built.requirement]);
  release(['publish', '--key', keyFile, '--app', built.v2.app, '--version', built.v2.version, '--out', out,
    '--previous', built.v1.app, '--requirement', built.requirement]);
  const privateKey = crypto.createPrivateKey(fs.readFileSync(keyFile));
  const payload = feed.verifiedPayload(fs.readFileSync(path.join(out, 'feed.json')), [publicKey], 1);
  made = { dir, out, keyFile, publicKey, privateKey, payload, bundles: built };
  return made;
}

// The published payload changed by edit, signed by keys (the release key
// by default), as the bytes of a feed.json.
function signedFeed(edit = (payload) => payload, keys) {
  const { payload, privateKey } = published();
  const changed = edit(structuredClone(payload));
  return Buffer.from(JSON.stringify(feed.signEnvelope(Buffer.from(JSON.stringify(changed)), keys ?? [privateKey])));
}

module.exports = { published, signedFeed, release, RELEASE_TOOL };
