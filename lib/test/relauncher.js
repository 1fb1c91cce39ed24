'use strict';
// For the relaunch tests: node relauncher.js OPTIONS-JSON MODE. Installs the
// update, prints "pid N", then relaunches: MODE "adopt" into adopter.js
// (which takes the lease over), MODE "missing" into a program that does not
// exist, twice, and prints the codes; MODE "adopt-recover" into adopter.js
// with the recovery options, which adopts, releases and recovers.
const path = require('node:path');
const corvantis = require('../index.js');
const sysbridge = require('../sysbridge.js');

const [optionsJson, mode] = process.argv.slice(2);
const options = JSON.parse(optionsJson);
const recoverOptions = {
  bundlePath: options.bundlePath, stagingPath: options.stagingPath,
  requirement: options.requirement, architecture: options.architecture,
};

corvantis.installUpdate(options).then((update) => {
  process.stdout.write(`pid ${process.pid}\n`);
  if (mode === 'adopt' || mode === 'adopt-recover') {
    const recover = mode === 'adopt-recover' ? [JSON.stringify(recoverOptions)] : [];
    corvantis.relaunch(update, { path: process.execPath, args: [path.join(__dirname, 'adopter.js'), update.bundlePath, ...recover] });
  }
  for (let i = 0; i < 2; i++) {
    try {
      corvantis.relaunch(update, { path: path.join(path.dirname(update.bundlePath), 'no-such-program') });
    } catch (error) {
      process.stdout.write(`${error.code} ${error.step} ${error.cause.message}\n`);
    }
  }
  const other = sysbridge.acquireMacUpdateLease(update.bundlePath, true);
  process.stdout.write(`lease ${other === null ? 'held' : 'free'}\n`);
  update.release();
  const after = sysbridge.acquireMacUpdateLease(update.bundlePath, true);
  process.stdout.write(`released ${after === null ? 'held' : 'free'}\n`);
}, (error) => {
  process.stderr.write(`${error.code}: ${error.message}\n`);
  process.exitCode = 1;
});
