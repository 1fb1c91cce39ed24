'use strict';
// The whole road against nginx, as a CDN serves a publish folder (ranges,
// validators, HTTPS with a certificate from the test's own authority):
// 1.0.0 and 2.0.0 published with corvantis-release, the installed 1.0.0
// stages 2.0.0 from the feed by the delta and installs it at quit; and when
// the delta cannot apply, by the full archive it then downloads.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const corvantis = require('../index.js');
const { updateFromFeed, checkForUpdate, downloadUpdate } = require('../update-from-feed.js');
const { sandbox, scratch, installedVersion } = require('./fixtures.js');
const { makeCertificates, startNginx } = require('./feed-servers.js');
const { published } = require('./feed-release.js');
const { makeScratch, removeScratch } = require('../../scripts/lib/scratch.js');
const native = require('../native.js');
const { nativeDir } = require('../../scripts/lib/native.js');

let nginx = null;
let certificates = null;
const serverDir = makeScratch('corvantis-feed-nginx-', 0o755);

test.before(async () => {
  const release = published();
  const root = path.join(serverDir, 'publish');
  fs.cpSync(release.out, root, { recursive: true });
  certificates = makeCertificates(path.join(serverDir, 'certificates'));
  nginx = await startNginx(path.join(serverDir, 'nginx'), root, certificates);
});

test.after(async () => {
  await nginx?.stop();
  removeScratch(serverDir);
});

function feedOptions(box) {
  const release = published();
  return {
    feedUrl: `${nginx.url}feed.json`, publicKeys: [release.publicKey], ca: certificates.ca,
    stateDirectory: path.join(box.dir, 'State'), downloadDirectory: path.join(box.dir, 'Feed-downloads'),
    installedVersion: '1.0.0', architecture: release.bundles.architecture,
    bundlePath: box.where.installed, stagingPath: box.where.staging, requirement: release.bundles.requirement,
  };
}

async function installAtQuit(box, options) {
  const update = await corvantis.installStagedUpdate({
    bundlePath: options.bundlePath, stagingPath: options.stagingPath, requirement: options.requirement,
    version: '2.0.0', architecture: options.architecture,
  });
  update.release();
  return installedVersion(box);
}

test('the installed 1.0.0 stages 2.0.0 from the feed by the delta and installs it at quit', async (t) => {
  const box = sandbox(t);
  const options = feedOptions(box);
  const progress = [];
  const staged = await updateFromFeed(options, { onProgress: (event) => progress.push(event) });
  assert.deepEqual(staged, { version: '2.0.0', delta: 'applied', critical: false });
  assert.equal(installedVersion(box), '1.0.0', 'staging changed what is installed');
  assert.ok(progress.some((event) => event.phase === 'downloading' && event.bytes === event.total));
  assert.equal(await installAtQuit(box, options), '2.0.0');
  assert.deepEqual(fs.readdirSync(options.downloadDirectory), []);
});

test('when the delta cannot apply, the archive is downloaded and 2.0.0 staged from it', async (t) => {
  const box = sandbox(t);
  const options = feedOptions(box);
  // The installed bundle is no longer the one the delta was made from.
  fs.appendFileSync(path.join(box.where.installed, 'Contents', 'Resources', 'app.txt'), 'changed\n');
  const warnings = [];
  const staged = await updateFromFeed(options, { log: { warn: (line) => warnings.push(line) } });
  assert.deepEqual(staged, { version: '2.0.0', delta: 'fell-back', critical: false });
  assert.ok(warnings.some((line) => /delta/.test(line)), 'no warning said the delta failed');
  assert.equal(await installAtQuit(box, options), '2.0.0');
});

test('a second check of the same feed offers the same update; a download lands in private files', async (t) => {
  const box = sandbox(t);
  const options = feedOptions(box);
  const first = await checkForUpdate(options);
  const second = await checkForUpdate(options);
  assert.deepEqual(second, first);
  assert.match(first.archive.url, /^https:\/\/127\.0\.0\.1:\d+\/Corvantis-2\.0\.0\.zip$/);
  const downloads = path.join(scratch(t), 'downloads');
  const files = await downloadUpdate(first, { downloadDirectory: downloads, ca: certificates.ca });
  for (const file of [files.delta, files.archive]) {
    const status = fs.lstatSync(file.path);
    assert.equal(status.mode & 0o777, 0o600);
    assert.equal(status.nlink, 1);
    assert.equal(status.size, file.size);
  }
  assert.equal(fs.statSync(downloads).mode & 0o777, 0o700);
  assert.equal(fs.statSync(options.stateDirectory).mode & 0o777, 0o700);
});

test('without the digest add-on a download fails with the coded load error and leaves no file', async (t) => {
  const box = sandbox(t);
  const update = await checkForUpdate(feedOptions(box));
  const incomplete = scratch(t, 'corvantis-no-digest-');
  for (const name of fs.readdirSync(nativeDir).filter((name) => name !== 'digest.node')) {
    fs.copyFileSync(path.join(nativeDir, name), path.join(incomplete, name));
  }
  const downloads = path.join(scratch(t), 'downloads');
  native.useNativeDir(incomplete);
  try {
    await assert.rejects(downloadUpdate(update, { downloadDirectory: downloads, ca: certificates.ca }),
      { name: 'NativeLoadError', code: 'ERR_CORVANTIS_NATIVE_MISSING', file: path.join(incomplete, 'digest.node') });
  } finally {
    native.useNativeDir(nativeDir);
  }
  assert.deepEqual(fs.existsSync(downloads) ? fs.readdirSync(downloads) : [], []);
});

test('a state or download directory others may enter is refused before anything is fetched', async (t) => {
  const box = sandbox(t);
  const options = feedOptions(box);
  fs.mkdirSync(options.stateDirectory, { mode: 0o755 });
  fs.chmodSync(options.stateDirectory, 0o755);
  await assert.rejects(checkForUpdate(options), { code: 'ERR_UPDATE_OPTIONS', message: /stateDirectory/ });
  fs.chmodSync(options.stateDirectory, 0o700);
  const update = await checkForUpdate(options);
  const open = path.join(box.dir, 'open-downloads');
  fs.mkdirSync(open, { mode: 0o777 });
  fs.chmodSync(open, 0o777);
  await assert.rejects(downloadUpdate(update, { downloadDirectory: open }), { code: 'ERR_UPDATE_OPTIONS', message: /downloadDirectory/ });
  assert.deepEqual(fs.readdirSync(open), []);
});
