'use strict';
// Tries to take the installation lease, shared and exclusive in turn, in a
// tight loop; once the mark file appears it goes on for a fixed number of
// further attempts and stops (or, should the test have died, at a deadline);
// reports how often it tried, how often after the mark, and how often it got
// a lease. Arguments: the sysbridge path, the bundle path, the mark file.
const fs = require('node:fs');

const AFTER_MARK = 500;
const [sysbridgePath, bundle, markFile] = process.argv.slice(2);
const bridge = require(sysbridgePath);

const deadline = performance.now() + 60000;
let attempts = 0;
let granted = 0;
let markedAt = -1;
for (;;) {
  const lease = bridge.acquireMacUpdateLease(bundle, attempts % 2 === 0);
  attempts += 1;
  if (lease !== null) {
    granted += 1;
    bridge.releaseMacUpdateLease(lease);
  }
  if (attempts === 1) process.stdout.write('polling\n');
  if (markedAt < 0 && fs.existsSync(markFile)) markedAt = attempts;
  if ((markedAt >= 0 && attempts - markedAt >= AFTER_MARK) || performance.now() > deadline) break;
}
process.stdout.write(`${JSON.stringify({ attempts, afterMark: markedAt < 0 ? 0 : attempts - markedAt, granted })}\n`);
