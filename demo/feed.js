'use strict';
// The demo's road through the signed feed, in a sandbox folder of its own:
// the release machine publishes 1.0.0 and then 2.0.0 (with the delta from
// 1.0.0) with corvantis-release, nginx serves the publish folder over
// HTTPS on a loopback port with a certificate from an authority made on the
// spot, and the installed 1.0.0 stages 2.0.0 from the feed while it runs and
// installs it at quit.
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const corvantis = require('../lib/index.js');
const layout = require('./layout.js');
const { makeCertificates, startNginx } = require('../lib/test/feed-servers.js');

const FEED_SANDBOX = 'Feed';
const RELEASE_TOOL = path.join(__dirname, '..', 'lib', 'release', 'corvantis-release.js');

function say(line) {
  process.stdout.write(`feed        ${line}\n`);
}

function release(args) {
  return execFileSync(process.execPath, [RELEASE_TOOL, ...args], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
}

function publishBoth(dir, bundles) {
  const keyFile = path.join(dir, 'release.key');
  const publicKey = release(['keygen', keyFile]).trim().split('\n').pop();
  const out = path.join(dir, 'publish');
  release(['publish', '--key', keyFile, '--app', bundles.v1.app, '--version', bundles.v1.version, '--out', out,
    '--requirement', bundles.requirement]);
  const serial = release(['publish', '--key', keyFile, '--app', bundles.v2.app, '--version', bundles.v2.version,
    '--out', out, '--previous', bundles.v1.app, '--requirement', bundles.requirement]).trim();
  say(`corvantis-release published ${bundles.v1.version} and ${bundles.v2.version} (${serial}) into ${out}, ` +
    `signed by key ${publicKey.slice(0, 12)}…`);
  return { out, publicKey };
}

async function feedRoad(where, bundles) {
  const side = layout.prepare(path.join(where.sandbox, FEED_SANDBOX));
  layout.install(bundles.v1.app, side.installed);
  const published = publishBoth(side.sandbox, bundles);
  const certificates = makeCertificates(path.join(side.sandbox, 'certificates'));
  const server = await startNginx(path.join(side.sandbox, 'nginx'), published.out, certificates);
  try {
    say(`nginx serves it at ${server.url}`);
    const app = { bundlePath: side.installed, stagingPath: side.staging, requirement: bundles.requirement,
      architecture: bundles.architecture };
    let lastDownload = null;
    const staged = await corvantis.updateFromFeed({
      ...app, feedUrl: `${server.url}feed.json`, publicKeys: [published.publicKey], ca: certificates.ca,
      stateDirectory: path.join(side.sandbox, 'State'), downloadDirectory: path.join(side.sandbox, 'Downloads', 'Feed'),
      installedVersion: bundles.v1.version,
    }, { onProgress: (event) => { if (event.name === 'download' && event.done) lastDownload = event; } });
    say(`checked the feed, downloaded ${lastDownload ? `${lastDownload.file} (${lastDownload.total} bytes)` : 'nothing'}, ` +
      `staged ${staged.version} by the delta: ${staged.delta}; ${layout.installedVersion(side.installed)} still runs`);
    const update = await corvantis.installStagedUpdate({ ...app, version: staged.version });
    update.release();
    say(`at quit installStagedUpdate put Corvantis ${layout.installedVersion(side.installed)} in place`);
  } finally {
    await server.stop();
  }
  fs.rmSync(path.join(side.sandbox, 'certificates'), { recursive: true, force: true });
}

module.exports = { feedRoad };
