'use strict';
// Runs a helper command under corvantis-warden the way the application
// does: the warden leads a new process group, reads our end of a lifetime
// channel on its descriptor 3 and writes the command's status line on 4.
// Once the status is in, closing our end of the channel ends the group.
const { spawn } = require('node:child_process');
const { wardenPath } = require('../scripts/lib/native.js');

function runUnderWarden(command, args) {
  return new Promise((resolve, reject) => {
    const warden = spawn(wardenPath, [command, ...args], {
      detached: true,
      stdio: ['ignore', 'ignore', 'inherit', 'pipe', 'pipe'],
    });
    const [, , , lifetime, status] = warden.stdio;
    let line = '';
    status.setEncoding('utf8');
    status.on('data', (chunk) => { line += chunk; });
    status.on('end', () => lifetime.destroy());
    warden.on('error', reject);
    warden.on('exit', () => {
      if (!/^\d+\n$/.test(line)) reject(new Error('corvantis-warden wrote no status line'));
      else resolve(Number(line));
    });
  });
}

module.exports = { runUnderWarden };
