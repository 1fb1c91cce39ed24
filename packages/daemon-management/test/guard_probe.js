'use strict';
// Runs a body of calls against guardParent in a process of its own (the
// guard is once per process and cares about the process group) and prints
// the body's result as the last line of JSON.
//   node guard_probe.js SYSBRIDGE BODY
// The body sees guardParent, fs, require, attempt(fn) and openDescriptors().
const fs = require('node:fs');

const [sysbridgePath, body] = process.argv.slice(2);
const { guardParent } = require(sysbridgePath);

// "ok", the message of a plain Error without code, or a description of
// anything else that was thrown.
function attempt(fn) {
  try {
    const result = fn();
    return result === undefined ? 'ok' : `returned ${String(result)}`;
  } catch (error) {
    if (Object.getPrototypeOf(error) === Error.prototype && !('code' in error)) return error.message;
    return `unexpected ${error && error.name} ${error && error.code} ${error && error.message}`;
  }
}

function openDescriptors() {
  return fs.readdirSync('/proc/self/fd').map(Number).sort((a, b) => a - b);
}

const result = new Function('guardParent', 'fs', 'require', 'attempt', 'openDescriptors', body)(
  guardParent, fs, require, attempt, openDescriptors);
fs.writeSync(1, `\n${JSON.stringify(result)}\n`);
