'use strict';
// A program started in the background whose output the test reads once it
// has ended: the caller keeps the child to stop or signal it meanwhile.
const { spawn } = require('node:child_process');

// Returns { child, done }; done resolves to { status, signal, stdout, stderr }.
function startCollecting(command, args, options = {}) {
  const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (chunk) => { stdout += chunk; });
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const done = new Promise((resolve) => {
    child.on('close', (status, signal) => resolve({ status, signal, stdout, stderr }));
  });
  return { child, done };
}

module.exports = { startCollecting };
