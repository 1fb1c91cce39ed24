'use strict';
// What the host does on start-up: one call to recoverUpdate, which takes
// the lease and brings whatever a crash left to one whole version with
// nothing staged, and says what it did.
const corvantis = require('../lib/index.js');
const layout = require('./layout.js');

function say(text) {
  process.stdout.write(`resume      ${text}\n`);
}

async function resume(sandbox) {
  const where = layout.paths(sandbox);
  const settings = layout.loadSettings(where);
  const result = await corvantis.recoverUpdate({
    bundlePath: where.installed, stagingPath: where.staging,
    requirement: settings.requirement, architecture: settings.architecture,
  });
  say(`outcome ${result.outcome}${result.version ? ` (version ${result.version})` : ''}`);
  if (result.code) say(`reported ${result.code}: ${result.error.message}`);
  say(`installed is Corvantis ${layout.installedVersion(where.installed)}`);
}

module.exports = { resume };
