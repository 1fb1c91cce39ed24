'use strict';
// An owned child: installs the guard on its descriptor 3, starts
// grandchildren that stay in its process group, reports itself as one JSON
// line, then idles, keeps its JavaScript thread busy for ever, or answers
// every line on its standard input with "alive".
//   node guard_child.js SYSBRIDGE (idle|busy|answer) GRANDCHILDREN [OPTION]
// OPTION: close-passed      closes descriptor 3 after the guard took it
//         listen-before     a SIGTERM listener of its own, before the guard
//         listen-after      the same, after the guard
//         socket-paused     a Node socket over descriptor 3, not reading:
//                           it makes the shared channel non-blocking
//         socket-reading    the same socket, reading and discarding
const fs = require('node:fs');
const net = require('node:net');
const { spawn } = require('node:child_process');

const [sysbridgePath, mode, count, option] = process.argv.slice(2);
const { guardParent } = require(sysbridgePath);

const listen = () => process.on('SIGTERM', () => fs.writeSync(1, 'SIGTERM taken\n'));

if (option === 'listen-before') listen();
guardParent(3);
if (option === 'listen-after') listen();
// The guard works on its own duplicate; the number passed is the caller's.
if (option === 'close-passed') fs.closeSync(3);
if (option === 'socket-paused') new net.Socket({ fd: 3, writable: false, pauseOnCreate: true });
if (option === 'socket-reading') new net.Socket({ fd: 3, writable: false }).on('data', () => {}).on('error', () => {});

const grandchildren = [];
for (let i = 0; i < Number(count); i++) {
  grandchildren.push(spawn('sleep', ['1000'], { stdio: 'ignore' }).pid);
}
fs.writeSync(1, `${JSON.stringify({ pid: process.pid, grandchildren })}\n`);

if (mode === 'busy') {
  // No event loop turn ever comes again: only the native watcher can act.
  for (;;) { /* spin */ }
} else if (mode === 'answer') {
  process.stdin.setEncoding('utf8');
  process.stdin.on('data', (chunk) => {
    for (const character of chunk) if (character === '\n') fs.writeSync(1, 'alive\n');
  });
  setInterval(() => {}, 1000);
} else {
  setInterval(() => {}, 1000);
}
