// One of many processes contending for one bundle's installation lease. Run
// through other-user.js, so `nativeDir` is bound; `config` is prepended by
// the test. Each lease held is written to the shared append-only log as a
// "+" line after it was taken and a "-" line before it is given up, so the
// log's order brackets the real holding time.
const fs = require('node:fs');
const path = require('node:path');

const bridge = require(path.join(nativeDir, 'sysbridge.node'));
const pause = new Int32Array(new SharedArrayBuffer(4));

process.stdout.write('ready\n');
// All workers start together: each blocks until the test writes its start byte.
fs.readSync(0, Buffer.alloc(1));

const log = fs.openSync(config.log, 'a');
const held = { exclusive: 0, shared: 0 };

// One attempt; true when a lease was taken, logged, used and given up.
function attempt(exclusive) {
  const lease = bridge.acquireMacUpdateLease(config.bundle, exclusive);
  if (lease === null) return false;
  const mode = exclusive ? 'X' : 'S';
  fs.writeSync(log, `+${mode} ${process.pid}\n`);
  // Hold it a little while doing real work on it.
  for (let check = 0; check < 4; check += 1) bridge.validateMacUpdateLease(lease);
  fs.writeSync(log, `-${mode} ${process.pid}\n`);
  bridge.releaseMacUpdateLease(lease);
  held[exclusive ? 'exclusive' : 'shared'] += 1;
  return true;
}

for (let round = 0; round < config.rounds; round += 1) attempt(Math.random() < config.exclusiveShare);
// Leases never wait, so on a loaded machine the shared holders can keep
// every exclusive attempt out for all the rounds; keep trying each mode
// until it was held once, so that the log always shows both.
for (const exclusive of [true, false]) {
  const deadline = performance.now() + config.patienceMs;
  while (held[exclusive ? 'exclusive' : 'shared'] === 0 && !attempt(exclusive) && performance.now() < deadline) {
    Atomics.wait(pause, 0, 0, 1);
  }
}
fs.closeSync(log);
process.stdout.write(`${JSON.stringify(held)}\n`);
