'use strict';
// The host of one churn round: starts corvantis-warden with a command that
// leaves descendants in its group and a guarded Node child with
// grandchildren, reports both group leaders as one JSON line, then lives
// until the test kills it.
//   node churn_host.js WARDEN SYSBRIDGE GUARD_CHILD
const fs = require('node:fs');
const { spawn } = require('node:child_process');

const [wardenPath, sysbridgePath, guardChildPath] = process.argv.slice(2);

const warden = spawn(wardenPath, ['sh', '-c', 'sleep 1000 & sleep 1000 & exec sleep 1000'],
  { detached: true, stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'] });
const guarded = spawn(process.execPath, [guardChildPath, sysbridgePath, 'busy', '2'],
  { detached: true, stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
fs.writeSync(1, `${JSON.stringify({ warden: warden.pid, guarded: guarded.pid })}\n`);
setInterval(() => {}, 1000);
