'use strict';
// Tries to take the installation lease, shared and exclusive in turn, in a
// tight loop until the stop file appears (or, should the test have died, a
// deadline passes); reports how often it tried and how often it got a lease.
// Arguments: the sysbridge path, the bundle path, the stop file.
const fs = require('node:fs');

const [sysbridgePath, bundle, stopFile] = process.argv.slice(2);
const bridge = require(sysbridgePath);

const deadline = Date.now() + 60000;
let attempts = 0;
let granted = 0;
for (;;) {
  const lease = bridge.acquireMacUpdateLease(bundle, attempts % 2 === 0);
  attempts += 1;
  if (lease !== null) {
    granted += 1;
    bridge.releaseMacUpdateLease(lease);
  }
  if (attempts === 1) process.stdout.write('polling\n');
  if (fs.existsSync(stopFile) || Date.now() > deadline) break;
}
process.stdout.write(`${JSON.stringify({ attempts, granted })}\n`);
