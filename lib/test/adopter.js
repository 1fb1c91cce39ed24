'use strict';
// The relaunched program of the relaunch tests: takes the lease over and
// says whether it holds it, then whether another taker is refused. Given
// recovery options, it then does what a relaunched application does on
// start: finishes with the adopted lease, releases it, and recovers.
const corvantis = require('../index.js');
const sysbridge = require('../sysbridge.js');

const [bundlePath, recoverJson] = process.argv.slice(2);
const lease = corvantis.adoptUpdateLease(bundlePath);
sysbridge.validateMacUpdateLease(lease);
const other = sysbridge.acquireMacUpdateLease(bundlePath, false);
process.stdout.write(`adopted ${process.pid} ${other === null ? 'alone' : 'shared'} ` +
  `${process.env.CORVANTIS_UPDATE_LEASE === undefined ? 'variable cleared' : 'variable left'}\n`);
if (recoverJson === undefined) {
  sysbridge.releaseMacUpdateLease(lease);
} else {
  corvantis.releaseUpdateLease(lease);
  corvantis.recoverUpdate(JSON.parse(recoverJson)).then((result) => {
    process.stdout.write(`recovered ${result.outcome}\n`);
  }, (error) => {
    process.stdout.write(`recovery failed ${error.code}\n`);
  });
}
