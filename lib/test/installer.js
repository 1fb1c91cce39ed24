'use strict';
// For the crash tests: node installer.js OPTIONS-JSON [STEP] [ROAD].
// Runs installUpdate (ROAD "install", the default), stageUpdate ("stage")
// or installStagedUpdate ("at-quit") with the options and kills itself with
// SIGKILL right after STEP has finished; STEP "extract-start" prints a line
// as soon as extraction begins, leaving the extractor to the test; STEP
// "recorded" dies when the transaction record is written, before the swap.
// STEP "abort-after-NAME" cancels the road through its signal when NAME
// has finished, "abort-on-usr2" when the process gets SIGUSR2. Prints
// "started" when the road was called and "done NAME" after each step. Prints "started" when the road was called.
const diagnostics = require('node:diagnostics_channel');
const corvantis = require('../index.js');

const [optionsJson, crashAt, road = 'install'] = process.argv.slice(2);
const ROADS = { install: corvantis.installUpdate, stage: corvantis.stageUpdate, 'at-quit': corvantis.installStagedUpdate };

const controller = new AbortController();
const abortAfter = /^abort-after-(\w+)$/.exec(crashAt || '');

function onProgress(event) {
  if (event.done) process.stdout.write(`done ${event.name}\n`);
  if (abortAfter && event.name === abortAfter[1] && event.done) controller.abort();
  else if (crashAt === `${event.name}-start` && !event.done) process.stdout.write(`${event.name} started\n`);
  else if (event.name === crashAt && event.done) process.kill(process.pid, 'SIGKILL');
}

if (crashAt === 'abort-on-usr2') process.on('SIGUSR2', () => controller.abort());

if (crashAt === 'recorded') {
  diagnostics.subscribe(corvantis.diagnosticsChannel, (message) => {
    if (message.event === 'recorded') process.kill(process.pid, 'SIGKILL');
  });
}

process.stdout.write('started\n');
ROADS[road](JSON.parse(optionsJson), { onProgress, signal: controller.signal }).then((result) => {
  if (result.release) result.release();
  process.stdout.write(`${road} ${result.version}\n`);
}, (error) => {
  process.stderr.write(`${error.code}: ${error.message}\n`);
  process.exitCode = 1;
});
