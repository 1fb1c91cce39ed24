'use strict';
// What the library tells the host while it works: progress for a progress
// bar or the tray line, log lines at four levels, and one
// node:diagnostics_channel message per step event with the identities
// involved, so a failure in the field can be read without a debugger.
//
// A host callback never changes the outcome: one that throws is reported on
// the diagnostics channel and the road goes on. (A diagnostics subscriber
// that throws is Node's own business: the channel catches it and raises it
// as an uncaught exception on a later tick, outside the road.)
const diagnostics = require('node:diagnostics_channel');

const CHANNEL = 'corvantis-native:update';
const channel = diagnostics.channel(CHANNEL);
const LEVELS = ['debug', 'info', 'warn', 'error'];

// The tray word of each step, for every road.
const PHASES = Object.freeze({
  extract: 'extracting',
  verify: 'verifying',
  flush: 'flushing',
  lease: 'locking',
  open: 'opening',
  swap: 'installing',
  clean: 'cleaning',
});

class Reporter {
  constructor(operation, steps, { onProgress, log } = {}) {
    this.operation = operation;
    this.steps = steps;
    this.onProgress = typeof onProgress === 'function' ? onProgress : null;
    this.host = log || null;
    this.identities = {};
  }

  publish(message) {
    if (channel.hasSubscribers) channel.publish({ operation: this.operation, ...message, identities: { ...this.identities } });
  }

  // Calls a host callback; what it throws is reported and dropped.
  callback(name, step, action) {
    try {
      action();
    } catch (error) {
      this.publish({ step, event: 'callback-failed', callback: name, message: error && error.message });
    }
  }

  line(level, message, details, step) {
    const method = this.host && typeof this.host[level] === 'function' ? this.host[level] : null;
    if (method) this.callback(`log.${level}`, step, () => method.call(this.host, `corvantis-native: ${this.operation}: ${message}`, details));
  }

  progress(name, done, bytes) {
    if (!this.onProgress) return;
    const number = this.steps.indexOf(name) + 1;
    const event = {
      step: number, steps: this.steps.length, name, phase: PHASES[name],
      fraction: (done ? number : number - 1) / this.steps.length, done,
    };
    if (bytes !== undefined) event.bytes = bytes;
    this.callback('onProgress', name, () => this.onProgress(event));
  }

  // Bytes handled so far inside a running step.
  advance(name, bytes) {
    this.progress(name, false, bytes);
  }

  start(name) {
    this.line('debug', `${name} starts`, { identities: this.identities }, name);
    this.publish({ step: name, event: 'start' });
    this.progress(name, false);
  }

  end(name, bytes) {
    this.line('info', `${name} done`, { identities: this.identities }, name);
    this.publish({ step: name, event: 'end' });
    this.progress(name, true, bytes);
  }

  fail(stepName, error) {
    this.line('error', `${stepName} failed: ${error.message}`,
      { code: error.code, reason: error.reason, cause: error.cause, identities: this.identities }, stepName);
    this.publish({ step: stepName, event: 'error', code: error.code, reason: error.reason, message: error.message });
  }

  note(stepName, event, level, message, details) {
    this.line(level, message, details, stepName);
    this.publish({ step: stepName, event, message, ...details });
  }
}

module.exports = { CHANNEL, PHASES, LEVELS, Reporter };
