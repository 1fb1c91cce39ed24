'use strict';
// An owned child: installs the guard on its descriptor 3, starts
// grandchildren that stay in its process group, reports itself as one JSON
// line, then idles or keeps its JavaScript thread busy for ever.
//   node guard_child.js SYSBRIDGE (idle|busy) GRANDCHILDREN [close-passed]
const fs = require('node:fs');
const { spawn } = require('node:child_process');

const [sysbridgePath, mode, count, option] = process.argv.slice(2);
const { guardParent } = require(sysbridgePath);

guardParent(3);
// The guard works on its own duplicate; the number passed is the caller's.
if (option === 'close-passed') fs.closeSync(3);

const grandchildren = [];
for (let i = 0; i < Number(count); i++) {
  grandchildren.push(spawn('sleep', ['1000'], { stdio: 'ignore' }).pid);
}
fs.writeSync(1, `${JSON.stringify({ pid: process.pid, grandchildren })}\n`);

if (mode === 'busy') {
  // No event loop turn ever comes again: only the native watcher can act.
  for (;;) { /* spin */ }
} else {
  setInterval(() => {}, 1000);
}
