'use strict';
// corvantis-warden as a host sees it: its start-up refusals, the status line,
// and the kill of its whole process group when the host's end goes away.
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync, spawn } = require('node:child_process');
const { wardenPath } = require('../../../scripts/lib/native.js');
const {
  BOUNDED, freshDir, startWarden, makePipe, closeQuietly, processStat, running, groupMembers,
  eventually, openDescriptors, descriptorTarget, pushThrough, exitOf,
} = require('./warden_start.js');

const KILLED = { code: null, signal: 'SIGKILL' };

async function assertGroupGone(warden) {
  assert.deepEqual(await warden.exit, KILLED);
  assert.ok(await eventually(() => groupMembers(warden.child.pid).length === 0), 'the group outlived the host');
}

// Every command the host runs pays for what the supervisor loads: the
// system library alone, apart from the sanitizer build's runtimes.
test('depends on the system library alone', BOUNDED, () => {
  const needed = execFileSync('readelf', ['-d', wardenPath], { encoding: 'utf8' })
    .split('\n').map((line) => /\(NEEDED\).*\[(.*)\]/.exec(line)).filter(Boolean).map((match) => match[1]);
  assert.deepEqual(needed.filter((name) => !/^lib(asan|ubsan)\.so/.test(name)), ['libc.so.6']);
});

describe('start-up requirements', () => {
  // Each refused start ends with 125 before anything runs or is written.
  const rows = [
    { name: 'no command', command: [] },
    { name: 'not the leader of its process group', leader: false },
    { name: 'descriptor 3 closed', lifetime: null },
    { name: 'descriptor 4 closed', status: null },
    { name: 'descriptor 3 a regular file', lifetime: 'regular' },
    { name: 'descriptor 3 a terminal', lifetime: 'terminal' },
    { name: 'descriptor 3 a directory', lifetime: 'directory' },
    { name: 'descriptor 4 a regular file', status: 'regular' },
    { name: 'descriptor 4 a terminal', status: 'terminal' },
  ];
  const opened = {
    regular: (dir) => fs.openSync(path.join(dir, 'plain'), 'w+'),
    terminal: () => fs.openSync('/dev/ptmx', 'r+'),
    directory: (dir) => fs.openSync(dir, 'r'),
  };
  for (const row of rows) {
    test(row.name, BOUNDED, async (t) => {
      const dir = freshDir(t);
      const marker = path.join(dir, 'command-ran');
      const place = (kind, fallback) => (kind === undefined ? fallback : kind === null ? null : opened[kind](dir));
      const lifetime = place(row.lifetime, 'pipe');
      const status = place(row.status, 'socket');
      const warden = startWarden(t, dir, row.command || ['touch', marker], { lifetime, status, leader: row.leader !== false });
      for (const fd of [lifetime, status]) if (typeof fd === 'number') closeQuietly(fd);
      assert.deepEqual(await warden.exit, { code: 125, signal: null });
      assert.equal(await warden.output, '');
      assert.equal(fs.existsSync(marker), false);
    });
  }

  // Without a process to spare the warden would end with 125 at its fork:
  // being killed instead shows that the host's end was seen before the fork.
  for (const cannotFork of [false, true]) {
    const name = `a host already gone at start: the group is killed before the command starts${cannotFork ? ', before any fork' : ''}`;
    test(name, BOUNDED, async (t) => {
      const dir = freshDir(t);
      const marker = path.join(dir, 'command-ran');
      const pipe = makePipe(dir);
      closeQuietly(pipe.writeFd);
      const warden = startWarden(t, dir, ['touch', marker], { lifetime: pipe.readFd, cannotFork });
      closeQuietly(pipe.readFd);
      assert.deepEqual(await warden.exit, KILLED);
      assert.equal(await warden.statusLine, '');
      assert.equal(await warden.output, '');
      assert.equal(fs.existsSync(marker), false);
    });
  }

  test('a fork that fails: 125, nothing started', BOUNDED, async (t) => {
    const dir = freshDir(t);
    const marker = path.join(dir, 'command-ran');
    const warden = startWarden(t, dir, ['touch', marker], { cannotFork: true });
    assert.deepEqual(await warden.exit, { code: 125, signal: null });
    assert.equal(await warden.statusLine, '');
    assert.equal(await warden.output, '');
    assert.equal(fs.existsSync(marker), false);
  });
});

describe('status line', () => {
  const rows = [
    { name: 'exit status 0', command: ['sh', '-c', 'exit 0'], line: '0\n' },
    { name: 'exit status 3', command: ['sh', '-c', 'exit 3'], line: '3\n' },
    { name: 'exit status 255', command: ['sh', '-c', 'exit 255'], line: '255\n' },
    { name: 'ended by SIGTERM', command: ['sh', '-c', 'kill -TERM $$'], line: '143\n' },
    { name: 'ended by SIGKILL', command: ['sh', '-c', 'kill -KILL $$'], line: '137\n' },
    { name: 'a command not found in PATH', command: ['corvantis-no-such-command'], line: '127\n' },
    { name: 'a file that cannot be executed', command: [__filename], line: '127\n' },
  ];
  for (const row of rows) {
    test(`${row.name}: "${row.line.trim()}", and the supervisor waits for the host`, BOUNDED, async (t) => {
      const warden = startWarden(t, freshDir(t), row.command);
      assert.equal(await warden.statusLine, row.line);
      assert.equal(running(warden.child.pid), true);
      warden.closeHostEnd();
      await assertGroupGone(warden);
      assert.equal(await warden.output, '');
    });
  }

  test('the command gets its arguments, name and environment as passed, and neither channel', BOUNDED, async (t) => {
    const dir = freshDir(t);
    const out = path.join(dir, 'seen');
    const script = 'cat /proc/$$/cmdline > "$0"; printf %s "$CORVANTIS_WARDEN_PROBE" > "$0.env"; ls /proc/$$/fd > "$0.fds"';
    const command = ['sh', '-c', script, out, '', 'a b'];
    const warden = startWarden(t, dir, command, { env: { ...process.env, CORVANTIS_WARDEN_PROBE: 'one two' } });
    assert.equal(await warden.statusLine, '0\n');
    assert.deepEqual(fs.readFileSync(out, 'utf8').split('\0').slice(0, -1), command);
    assert.equal(fs.readFileSync(`${out}.env`, 'utf8'), 'one two');
    const fds = fs.readFileSync(`${out}.fds`, 'utf8').trim().split('\n').map(Number);
    assert.ok(!fds.includes(3) && !fds.includes(4), `the command holds ${fds}`);
    warden.closeHostEnd();
    await assertGroupGone(warden);
  });
});

describe('the host going away', () => {
  test('after the command ended, the supervisor stays; the host\'s end then kills what the command left', async (t) => {
    const dir = freshDir(t);
    const pidFile = path.join(dir, 'leftover');
    const warden = startWarden(t, dir, ['sh', '-c', 'sleep 1000 & echo $! > "$0"; exit 0', pidFile]);
    const pid = warden.child.pid;
    assert.equal(await warden.statusLine, '0\n');
    const leftover = Number(fs.readFileSync(pidFile, 'utf8'));
    // The supervisor still reads the channel after the line went out.
    pushThrough(warden.pipe.writeFd);
    assert.equal(running(pid), true);
    assert.equal(running(leftover), true);
    assert.equal(processStat(leftover).pgrp, pid);
    // Its standard streams and the status channel are closed; only the
    // lifetime channel is left.
    assert.deepEqual(openDescriptors(pid).filter((fd) => fd <= 4), [3]);
    warden.closeHostEnd();
    await assertGroupGone(warden);
    assert.equal(running(leftover), false);
    assert.equal(await warden.output, '');
  });

  for (const lifetime of ['pipe', 'socket']) {
    test(`the host closing its end (${lifetime}) while the command runs: no status line, group killed`, BOUNDED, async (t) => {
      const warden = startWarden(t, freshDir(t), ['sh', '-c', 'sleep 1000 & exec sleep 1000'], { lifetime });
      const pid = warden.child.pid;
      assert.ok(await eventually(() => groupMembers(pid).length === 3), 'the command did not start');
      warden.closeHostEnd();
      await assertGroupGone(warden);
      assert.equal(await warden.statusLine, '');
    });
  }

  test('bytes from the host change nothing', BOUNDED, async (t) => {
    const dir = freshDir(t);
    const gate = makePipe(dir);
    const warden = startWarden(t, dir, ['sh', '-c', 'read line; exit 5'], { stdin: gate.readFd });
    closeQuietly(gate.readFd);
    pushThrough(warden.pipe.writeFd);
    assert.equal(running(warden.child.pid), true);
    closeQuietly(gate.writeFd);
    assert.equal(await warden.statusLine, '5\n');
    pushThrough(warden.pipe.writeFd);
    assert.equal(running(warden.child.pid), true);
    warden.closeHostEnd();
    await assertGroupGone(warden);
  });
});

describe('a status that cannot be delivered', () => {
  for (const kind of ['pipe', 'socket']) {
    test(`the line cannot be written (${kind}): the group is killed, the host's end still open`, BOUNDED, async (t) => {
      const dir = freshDir(t);
      const gate = makePipe(dir);
      const statusPipe = kind === 'pipe' ? makePipe(dir) : null;
      const command = ['sh', '-c', 'read line; sleep 1000 & exit 0'];
      const warden = startWarden(t, dir, command, { stdin: gate.readFd, status: statusPipe ? statusPipe.writeFd : 'socket' });
      const pid = warden.child.pid;
      closeQuietly(gate.readFd);
      if (statusPipe) {
        closeQuietly(statusPipe.writeFd);
        closeQuietly(statusPipe.readFd);
      } else {
        warden.child.stdio[4].destroy();
      }
      assert.ok(await eventually(() => groupMembers(pid).length === 2), 'the command did not start');
      closeQuietly(gate.writeFd);
      // The host still holds its end: only the failed status ended the group.
      await assertGroupGone(warden);
    });
  }
});

// The kernel would reap the command for a host that ignores SIGCHLD, and
// the failed wait would kill the group without a status line.
test('a host that ignores SIGCHLD still gets the status line; the command inherits the disposition', BOUNDED, async (t) => {
  const dir = freshDir(t);
  const seen = path.join(dir, 'seen');
  const probe = "import signal, sys; open(sys.argv[1], 'w').write(str(signal.getsignal(signal.SIGCHLD) == signal.SIG_IGN))";
  const warden = startWarden(t, dir, ['python3', '-c', probe, seen], { childSignalsIgnored: true });
  assert.equal(await warden.statusLine, '0\n');
  assert.equal(fs.readFileSync(seen, 'utf8'), 'True');
  assert.equal(running(warden.child.pid), true);
  warden.closeHostEnd();
  await assertGroupGone(warden);
});

// A stop signal to the supervisor (child.kill() sends SIGTERM) must not leave
// the command behind: every other member of the group is gone before the
// supervisor ends by that same signal, and no status line is written for a
// command that did not end by itself.
describe('stop signals', () => {
  const signals = ['SIGTERM', 'SIGINT', 'SIGHUP', 'SIGUSR1', 'SIGUSR2', 'SIGALRM'];
  const commands = [
    { name: 'a command with a descendant', script: 'sleep 1000 & exec sleep 1000' },
    { name: 'a command that ignores the signal', script: 'trap "" HUP INT TERM USR1 USR2 ALRM; sleep 1000 & exec sleep 1000' },
  ];
  for (const { name, script } of commands) {
    for (const signal of signals) {
      test(`${signal}, ${name}: the group is gone before the supervisor ends by ${signal}`, BOUNDED, async (t) => {
        const warden = startWarden(t, freshDir(t), ['sh', '-c', script]);
        const pid = warden.child.pid;
        assert.ok(await eventually(() => groupMembers(pid).length === 3), 'the command did not start');
        warden.child.kill(signal);
        assert.deepEqual(await warden.exit, { code: null, signal });
        assert.deepEqual(groupMembers(pid), []);
        assert.equal(await warden.statusLine, '');
      });
    }
  }

  test('after the command ended: its line stays as it was, and what it left is killed', BOUNDED, async (t) => {
    const dir = freshDir(t);
    const pidFile = path.join(dir, 'leftover');
    const warden = startWarden(t, dir, ['sh', '-c', 'sleep 1000 & echo $! > "$0"; exit 4', pidFile]);
    assert.equal(await warden.statusLine, '4\n');
    const leftover = Number(fs.readFileSync(pidFile, 'utf8'));
    assert.equal(running(leftover), true);
    warden.child.kill('SIGTERM');
    assert.deepEqual(await warden.exit, { code: null, signal: 'SIGTERM' });
    assert.equal(running(leftover), false);
    assert.deepEqual(groupMembers(warden.child.pid), []);
  });

  // The signal lands anywhere in start-up: before the warden has blocked it,
  // between the fork and the handlers, while the command execs. Whenever it
  // lands, nothing of the group may run once the warden has ended.
  test('a SIGTERM at a random moment of start-up leaves nothing running', BOUNDED, async (t) => {
    const seed = Number(process.env.CORVANTIS_TEST_SEED || Date.now() % 2147483647);
    t.diagnostic(`seed ${seed}`);
    let state = seed;
    const random = () => { state = (state * 48271) % 2147483647; return state / 2147483647; };
    for (let round = 0; round < 40; round++) {
      const dir = freshDir(t);
      const pipe = makePipe(dir);
      const warden = spawn(wardenPath, ['sh', '-c', 'sleep 1000 & exec sleep 1000'],
        { detached: true, stdio: ['ignore', 'ignore', 'ignore', pipe.readFd, 'pipe'] });
      t.after(() => { closeQuietly(pipe.writeFd); try { process.kill(-warden.pid, 'SIGKILL'); } catch { /* gone */ } });
      closeQuietly(pipe.readFd);
      const exit = exitOf(warden);
      await new Promise((resolve) => setTimeout(resolve, random() * 6));
      warden.kill('SIGTERM');
      const ended = await exit;
      assert.deepEqual(ended, { code: null, signal: 'SIGTERM' }, `round ${round}`);
      assert.deepEqual(groupMembers(warden.pid), [], `round ${round}`);
    }
  });
});

// Where no pidfd of the command can be had (here: no descriptor left for
// one), SIGCHLD wakes the supervisor instead, and nothing else changes.
describe('without a pidfd', () => {
  const limit = 7; // 0-2, the two channels, the self-pipe: nothing left
  const pidfds = (pid) => openDescriptors(pid).filter((fd) => descriptorTarget(pid, fd) === 'anon_inode:[pidfd]');

  // With the sanitizer runtime preloaded, Python hands on a start-up that
  // never reaches the warden's main (seen: no command ever runs); that row
  // runs in the plain build only.
  const sanitizerPreloaded = /libasan/.test(process.env.LD_PRELOAD || '');
  for (const childSignalBlocked of [false, true]) {
    const name = `the status line still comes when the command ends${childSignalBlocked ? ', SIGCHLD blocked by the host' : ''}; the host's end still kills the group`;
    const skip = childSignalBlocked && sanitizerPreloaded ? 'sanitizer runtime preloaded into Python' : false;
    test(name, { ...BOUNDED, skip }, async (t) => {
      const dir = freshDir(t);
      const gate = makePipe(dir);
      const warden = startWarden(t, dir, ['sh', '-c', 'read line; sleep 1000 & exit 6'],
        { stdin: gate.readFd, descriptorLimit: limit, childSignalBlocked });
      closeQuietly(gate.readFd);
      const pid = warden.child.pid;
      assert.ok(await eventually(() => groupMembers(pid).length === 2 &&
        descriptorTarget(pid, 3) !== null && fs.readlinkSync(`/proc/${pid}/exe`).endsWith('corvantis-warden')),
      'the command did not start');
      assert.deepEqual(pidfds(pid), [], 'the warden holds a pidfd: this test would not show the fallback');
      closeQuietly(gate.writeFd);
      assert.equal(await warden.statusLine, '6\n');
      pushThrough(warden.pipe.writeFd);
      assert.equal(running(pid), true);
      warden.closeHostEnd();
      await assertGroupGone(warden);
    });
  }

  test('a stop signal still ends the group', BOUNDED, async (t) => {
    const warden = startWarden(t, freshDir(t), ['sh', '-c', 'sleep 1000 & exec sleep 1000'], { descriptorLimit: limit });
    const pid = warden.child.pid;
    assert.ok(await eventually(() => groupMembers(pid).length === 3), 'the command did not start');
    warden.child.kill('SIGHUP');
    assert.deepEqual(await warden.exit, { code: null, signal: 'SIGHUP' });
    assert.deepEqual(groupMembers(pid), []);
  });
});
