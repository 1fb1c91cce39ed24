'use strict';
// Runs a program under corvantis-warden: the warden leads a new process
// group, reads our end of a lifetime channel on its descriptor 3 and writes
// the program's exit status on 4. If this process dies (even by SIGKILL)
// the channel ends and the warden kills the whole group, so no extractor
// keeps writing into staging after its installer is gone. Once the status is
// in, closing our end of the channel ends the group the same way; an abort
// does that at once.
const { spawn } = require('node:child_process');

const STATUS_LINE = /^(\d+)\n$/;
const STDERR_LIMIT = 4096;
const STDOUT_LIMIT = 65536;

// With stdout: true the program's standard output is kept (up to 64 KiB).
function runSupervised(wardenPath, command, args, { signal, stdout: keepStdout = false } = {}) {
  return new Promise((resolve, reject) => {
    const warden = spawn(wardenPath, [command, ...args], {
      detached: true,
      stdio: ['ignore', keepStdout ? 'pipe' : 'ignore', 'pipe', 'pipe', 'pipe'],
    });
    const [, output, stderr, lifetime, status] = warden.stdio;
    let line = '';
    let text = '';
    let out = '';
    let aborted = false;
    const end = () => lifetime.destroy();
    const onAbort = () => { aborted = true; end(); };
    if (signal && signal.aborted) onAbort();
    else if (signal) signal.addEventListener('abort', onAbort, { once: true });
    stderr.setEncoding('utf8');
    stderr.on('data', (chunk) => { if (text.length < STDERR_LIMIT) text += chunk; });
    if (output) {
      output.setEncoding('utf8');
      output.on('data', (chunk) => { if (out.length < STDOUT_LIMIT) out += chunk; });
    }
    status.setEncoding('utf8');
    status.on('data', (chunk) => { line += chunk; });
    status.on('end', end);
    warden.on('error', (error) => { end(); reject(error); });
    warden.on('close', (exitCode, exitSignal) => {
      if (signal) signal.removeEventListener('abort', onAbort);
      const match = STATUS_LINE.exec(line);
      resolve({
        status: match ? Number(match[1]) : null,
        aborted,
        stderr: text.trim(),
        stdout: out,
        warden: exitSignal || exitCode,
        pid: warden.pid,
      });
    });
  });
}

module.exports = { runSupervised };
