'use strict';
// What the host does on start-up: one call to recoverUpdate, which takes
// the lease and brings whatever a crash left to one whole version, and
// says what it did. An update that was staged before the crash waits
// ('pending'): the application runs, and installs it when the user quits.
const corvantis = require('../lib/index.js');
const layout = require('./layout.js');

function say(text) {
  process.stdout.write(`resume      ${text}\n`);
}

async function resume(sandbox) {
  const where = layout.paths(sandbox);
  const settings = layout.loadSettings(where);
  const place = { bundlePath: where.installed, stagingPath: where.staging };
  const result = await corvantis.recoverUpdate({
    ...place, requirement: settings.requirement, architecture: settings.architecture,
  });
  say(`outcome ${result.outcome}${result.version ? ` (version ${result.version})` : ''}`);
  if (result.code) say(`reported ${result.code}: ${result.error.message}`);
  if (result.outcome === 'pending') {
    say(`Corvantis ${layout.installedVersion(where.installed)} runs; the user quits, and the staged update is installed`);
    const update = await corvantis.installStagedUpdate({
      ...place, requirement: settings.requirement, version: result.version, architecture: settings.architecture,
    });
    update.release();
    say(`installed Corvantis ${update.version} at quit`);
  }
  say(`installed is Corvantis ${layout.installedVersion(where.installed)}`);
}

module.exports = { resume };
