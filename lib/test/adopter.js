'use strict';
// The relaunched program of the relaunch tests: takes the lease over and
// says whether it holds it, then whether another taker is refused.
const corvantis = require('../index.js');
const sysbridge = require('../sysbridge.js');

const [bundlePath] = process.argv.slice(2);
const lease = corvantis.adoptUpdateLease(bundlePath);
sysbridge.validateMacUpdateLease(lease);
const other = sysbridge.acquireMacUpdateLease(bundlePath, false);
process.stdout.write(`adopted ${process.pid} ${other === null ? 'alone' : 'shared'} ` +
  `${process.env.CORVANTIS_UPDATE_LEASE === undefined ? 'variable cleared' : 'variable left'}\n`);
sysbridge.releaseMacUpdateLease(lease);
