'use strict';
// No orphans under churn: a host that starts corvantis-warden and a guarded
// Node child, each with descendants in its group, dies by SIGKILL at a
// random moment; afterwards nothing of either group may still run.
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { root, wardenPath, sysbridgePath } = require('../../../scripts/lib/native.js');
const { BOUNDED, groupMembers, sleep, eventually, exitOf, firstLine, killGroup } = require('./warden_start.js');

const hostPath = path.join(__dirname, 'churn_host.js');
const guardChildPath = path.join(root, 'packages', 'daemon-management', 'test', 'guard_child.js');

// Every other round kills the host while its children are still starting
// (before the guard is installed, while the warden checks its channels or
// the command forks); the others once both groups are complete.
const ROUNDS = 24;
const EARLY_WINDOW_MS = 40;
const LATE_WINDOW_MS = 20;
const WARDEN_GROUP = 4; // warden, the command, two descendants
const GUARDED_GROUP = 3; // the owned child, two grandchildren

async function round(t, late) {
  const host = spawn(process.execPath, [hostPath, wardenPath, sysbridgePath, guardChildPath],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const exit = exitOf(host);
  const leaders = await firstLine(host.stdout);
  t.after(() => { killGroup(leaders.warden); killGroup(leaders.guarded); });
  if (late) {
    const complete = () => groupMembers(leaders.warden).length === WARDEN_GROUP &&
      groupMembers(leaders.guarded).length === GUARDED_GROUP;
    assert.ok(await eventually(complete), 'the groups never formed');
    await sleep(Math.random() * LATE_WINDOW_MS);
  } else {
    await sleep(Math.random() * EARLY_WINDOW_MS);
  }
  host.kill('SIGKILL');
  await exit;
  for (const pgid of [leaders.warden, leaders.guarded]) {
    assert.ok(await eventually(() => groupMembers(pgid).length === 0),
      `group ${pgid} outlived its host: ${groupMembers(pgid)}`);
  }
}

// One subtest per round: each has its own bound, and a failing round does
// not hide the others.
describe('no process of a group outlives a host that dies at a random moment', () => {
  for (let i = 0; i < ROUNDS; i++) {
    const late = i % 2 === 1;
    test(`round ${i}: ${late ? 'once both groups are complete' : 'while the children start'}`, BOUNDED, (t) => round(t, late));
  }
});
