'use strict';
// First half of an exec hand-off: holds an exclusive installation lease,
// and on "go" makes it inheritable and replaces this process with the
// successor program, which adopts it under the same process ID.
// Arguments: the sysbridge path, the bundle path, the successor script.
const readline = require('node:readline');

const [sysbridgePath, bundle, successor] = process.argv.slice(2);
const bridge = require(sysbridgePath);

const lease = bridge.acquireMacUpdateLease(bundle, true);
if (lease === null) {
  process.stdout.write('busy\n');
  process.exit(1);
}
process.stdout.write(`held ${process.pid}\n`);

const input = readline.createInterface({ input: process.stdin });
input.on('line', (line) => {
  if (line !== 'go') return;
  const descriptor = bridge.prepareMacUpdateLeaseExec(lease);
  const environment = Object.entries(process.env).map(([name, value]) => `${name}=${value}`);
  bridge.replaceProcess(process.execPath, [successor, sysbridgePath, bundle, String(descriptor)], environment);
});
