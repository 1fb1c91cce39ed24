'use strict';
// An installer process for the crash tests: node installer.js OPTIONS-JSON
// [STEP]. Runs installUpdate with the options and kills itself with SIGKILL
// right after STEP has finished (or, with STEP "extract-start", as soon as
// extraction begins, leaving the extractor to the test). Prints "started"
// when installUpdate was called.
const corvantis = require('../index.js');

const [optionsJson, crashAt] = process.argv.slice(2);

function onProgress(event) {
  if (crashAt === `${event.name}-start` && !event.done) process.stdout.write(`${event.name} started\n`);
  else if (event.name === crashAt && event.done) process.kill(process.pid, 'SIGKILL');
}

process.stdout.write('started\n');
corvantis.installUpdate(JSON.parse(optionsJson), { onProgress }).then((result) => {
  result.release();
  process.stdout.write(`installed ${result.version}\n`);
}, (error) => {
  process.stderr.write(`${error.code}: ${error.message}\n`);
  process.exitCode = 1;
});
