'use strict';
// Second half of an exec hand-off: adopts the lease whose descriptor number
// it was given, reports its process ID, and exits (without releasing) when
// told to, so that only the end of the process frees the lock.
// Arguments: the sysbridge path, the bundle path, the descriptor number.
const fs = require('node:fs');
const readline = require('node:readline');

const [sysbridgePath, bundle, descriptorText] = process.argv.slice(2);
const bridge = require(sysbridgePath);
const descriptor = Number(descriptorText);

const lease = bridge.adoptMacUpdateLease(bundle, descriptor);
let passedClosed = false;
try {
  fs.fstatSync(descriptor);
} catch (error) {
  passedClosed = error.code === 'EBADF';
}
bridge.validateMacUpdateLease(lease);
process.stdout.write(`adopted ${process.pid} ${passedClosed}\n`);

const input = readline.createInterface({ input: process.stdin });
input.on('line', (line) => {
  if (line === 'exit') process.exit(0);
});
