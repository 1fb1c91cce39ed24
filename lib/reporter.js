'use strict';
// What the library tells the host while it works: progress for a progress
// bar or the tray line, log lines at four levels, and one
// node:diagnostics_channel message per step event with the identities
// involved, so a failure in the field can be read without a debugger.
const diagnostics = require('node:diagnostics_channel');

const CHANNEL = 'corvantis-native:update';
const channel = diagnostics.channel(CHANNEL);
const LEVELS = ['debug', 'info', 'warn', 'error'];

// A log option may be any object with some of the four methods (console
// has them all); missing methods are quiet.
function logger(log) {
  const out = {};
  for (const level of LEVELS) {
    const method = log && typeof log[level] === 'function' ? log[level].bind(log) : null;
    out[level] = (message, details) => { if (method) method(`corvantis-native: ${message}`, details); };
  }
  return out;
}

class Reporter {
  constructor(operation, steps, { onProgress, log } = {}) {
    this.operation = operation;
    this.steps = steps;
    this.onProgress = typeof onProgress === 'function' ? onProgress : null;
    this.log = logger(log);
    this.identities = {};
    this.number = 0;
  }

  publish(message) {
    if (channel.hasSubscribers) channel.publish({ operation: this.operation, ...message, identities: { ...this.identities } });
  }

  progress(step, done, bytes) {
    if (!this.onProgress) return;
    const number = this.steps.indexOf(step) + 1;
    const event = {
      step: number, steps: this.steps.length, name: step.name, phase: step.phase,
      fraction: (done ? number : number - 1) / this.steps.length, done,
    };
    if (bytes !== undefined) event.bytes = bytes;
    this.onProgress(event);
  }

  start(step) {
    this.log.debug(`${this.operation}: ${step.name} starts`, { identities: this.identities });
    this.publish({ step: step.name, event: 'start' });
    this.progress(step, false);
  }

  end(step, bytes) {
    this.log.info(`${this.operation}: ${step.name} done`, { identities: this.identities });
    this.publish({ step: step.name, event: 'end' });
    this.progress(step, true, bytes);
  }

  fail(stepName, error) {
    this.log.error(`${this.operation}: ${stepName} failed: ${error.message}`,
      { code: error.code, cause: error.cause, identities: this.identities });
    this.publish({ step: stepName, event: 'error', code: error.code, message: error.message });
  }

  note(stepName, event, level, message, details) {
    this.log[level](`${this.operation}: ${message}`, details);
    this.publish({ step: stepName, event, message, ...details });
  }
}

module.exports = { CHANNEL, Reporter };
