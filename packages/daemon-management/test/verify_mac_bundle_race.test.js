'use strict';
// verifyMacBundle against a process that exchanges a signed bundle and its
// own unsigned one at the checked path, each time timed by an open the
// checker makes (inotify), in every order the schedules below allow. The
// check must judge the directory it took: it may resolve only when the
// bundle it opened first was the signed one and it never opened the
// unsigned one.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');
const { sysbridgePath } = require('../../../scripts/lib/native');
const { scratchFor } = require('../../../scripts/lib/scratch.js');
const { buildApp, link } = require('../../../platform/security/fixtures/bundle-builder');

const sysbridge = require(sysbridgePath);

const REQUIREMENT = 'identifier "com.corvantis.desktop"';
const VERSION = '1.2.3';
// Exchanges after these opens (counted over both bundle directories):
// right after the check takes the directory, before each later open by
// path, and combinations that swap the signed bundle in and back out.
const SCHEDULES = ['-', '1', '2', '3', '1,2', '1,3', '2,3', '1,2,3', '1,4', '1,3,5', '3,4'];
const PASSES = 2;

function swapper(dir) {
  const child = spawn('python3', [path.join(__dirname, 'bundle_swapper.py'), dir, 'Corvantis.app', 'Other.app'],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const exited = new Promise((resolve) => child.on('exit', resolve));
  return {
    async ask(command) {
      if (command !== null) child.stdin.write(`${command}\n`);
      const { value, done } = await lines.next();
      assert.ok(!done, `the swapper ended before answering ${command}`);
      return value;
    },
    async close() {
      child.stdin.end();
      await exited;
    },
  };
}

async function outcome(promise) {
  try {
    await promise;
    return 'resolved';
  } catch {
    return 'rejected';
  }
}

test('a bundle exchanged with an unsigned one around the check never resolves for the unsigned one', async (t) => {
  const dir = scratchFor(t, { prefix: 'verify-race-' });
  // A large Info.plist keeps each reading of the bundle busy for a while,
  // which gives the exchanges room to land between two readings.
  const padding = Array.from({ length: 20000 }, (_, i) => `entry ${i}`);
  const { app } = buildApp(dir, { archs: ['x86_64'], info: { CorvantisPadding: padding } });
  const other = path.join(dir, 'Other.app');
  fs.cpSync(app, other, { recursive: true, verbatimSymlinks: true });
  const executable = path.join(other, 'Contents', 'MacOS', 'Corvantis');
  fs.rmSync(executable);
  link(dir, 'x86_64', executable, { adhoc: false });
  assert.equal(await outcome(sysbridge.verifyMacBundle(app, REQUIREMENT, VERSION, 'x86_64')), 'resolved');
  assert.equal(await outcome(sysbridge.verifyMacBundle(other, REQUIREMENT, VERSION, 'x86_64')), 'rejected');

  const attacker = swapper(dir);
  t.after(() => attacker.close());
  assert.equal(await attacker.ask(null), 'ready');
  const seen = { resolved: 0, swappedMidway: 0 };
  for (let pass = 0; pass < PASSES; pass++) {
    for (const start of ['unsigned', 'signed']) {
      for (const schedule of SCHEDULES) {
        await t.test(`${start} at the path, exchanges after opens ${schedule} (pass ${pass + 1})`, async () => {
          assert.equal(await attacker.ask(`place ${start}`), 'placed');
          assert.equal(await attacker.ask(`arm ${schedule}`), 'armed');
          const result = await outcome(sysbridge.verifyMacBundle(app, REQUIREMENT, VERSION, 'x86_64'));
          const report = JSON.parse(await attacker.ask('report'));
          assert.ok(report.taken !== null, 'the check opened neither bundle');
          if (result === 'resolved') {
            assert.equal(report.taken, 'signed', `resolved for the bundle it took: ${JSON.stringify(report)}`);
            assert.equal(report.opens.unsigned, 0, `resolved after reading the unsigned bundle: ${JSON.stringify(report)}`);
            seen.resolved++;
          }
          if (report.exchanges > 0) seen.swappedMidway++;
          if (schedule === '-') {
            assert.equal(result, start === 'signed' ? 'resolved' : 'rejected', 'without exchanges the verdict is the bundle\'s');
          }
        });
      }
    }
  }
  assert.ok(seen.swappedMidway > 0, 'no exchange ever landed during a check');
});
