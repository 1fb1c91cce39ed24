'use strict';
// guardParent: its refusals, one row per message, and the guard firing on a
// real owned child whose grandchildren share its process group.
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { sysbridgePath } = require('../../../scripts/lib/native.js');
const { NOBODY, readableNativeDir } = require('../../../scripts/lib/other-user.js');
const { scratchFor } = require('../../../scripts/lib/scratch.js');
const {
  BOUNDED, makePipe, closeQuietly, processStat, running, groupMembers, eventually,
  descriptorTarget, openDescriptors, exitOf, lineReader, pushThrough, killGroup,
} = require('./guard_channels.js');

const probePath = path.join(__dirname, 'guard_probe.js');
const childPath = path.join(__dirname, 'guard_child.js');

const INVALID = 'Invalid parent lifetime descriptor';
const INSTALLED = 'Parent lifetime guard already installed';
const NOT_LEADER = 'Owned child must lead its process group';
const NOT_CHANNEL = 'Parent lifetime channel must be a pipe or socket';
const NOT_BLOCKING = 'Parent lifetime channel must block';
const CANNOT_RETAIN = 'Cannot retain parent lifetime channel';
const CANNOT_START = 'Cannot start native lifetime guard';

function freshDir(t) {
  return scratchFor(t, { prefix: 'guard-' });
}

// Runs body in a probe process. Its descriptor 0 and 3 are the read ends of
// two blocking pipes and 4 is the read end of a non-blocking one; the test
// holds every write end until the probe has ended, so no guard fires.
function probe(t, body, { leader = true, limits = null } = {}) {
  const dir = freshDir(t);
  const first = makePipe(dir);
  const second = makePipe(dir);
  const nonBlocking = makePipe(dir, { nonBlockingRead: true });
  const stdio = [second.readFd, 'pipe', 'pipe', first.readFd, nonBlocking.readFd];
  const command = limits
    ? ['sh', ['-c', `${limits} && exec "$0" "$@"`, process.execPath, probePath, sysbridgePath, body]]
    : [process.execPath, [probePath, sysbridgePath, body]];
  const result = spawnSync(command[0], command[1], { detached: leader, stdio, encoding: 'utf8', timeout: 60000 });
  for (const pipe of [first, second, nonBlocking]) {
    closeQuietly(pipe.readFd);
    closeQuietly(pipe.writeFd);
  }
  assert.equal(result.status, 0, `probe failed: ${result.stderr}`);
  const lines = result.stdout.trim().split('\n');
  return JSON.parse(lines[lines.length - 1]);
}

describe('guardParent refusals', () => {
  const regular = "fs.openSync(process.execPath, 'r')";
  const rows = [
    { name: 'no argument', body: 'return attempt(() => guardParent())', expected: INVALID },
    { name: 'two arguments', body: 'return attempt(() => guardParent(3, 3))', expected: INVALID },
    { name: 'a numeric string', body: "return attempt(() => guardParent('3'))", expected: INVALID },
    { name: 'an object', body: 'return attempt(() => guardParent({}))', expected: INVALID },
    { name: 'descriptor -1', body: 'return attempt(() => guardParent(-1))', expected: INVALID },
    { name: 'a closed descriptor number', body: 'return attempt(() => guardParent(900))', expected: NOT_CHANNEL },
    { name: 'a regular file', body: `return attempt(() => guardParent(${regular}))`, expected: NOT_CHANNEL },
    { name: 'a directory', body: "return attempt(() => guardParent(fs.openSync('/', 'r')))", expected: NOT_CHANNEL },
    { name: 'a terminal', body: "return attempt(() => guardParent(fs.openSync('/dev/ptmx', 'r+')))", expected: NOT_CHANNEL },
    { name: 'a non-blocking pipe', body: 'return attempt(() => guardParent(4))', expected: NOT_BLOCKING },
    { name: 'a blocking pipe', body: 'return attempt(() => guardParent(3))', expected: 'ok' },
    { name: 'a pipe on descriptor 0', body: 'return attempt(() => guardParent(0))', expected: 'ok' },
    {
      name: 'a second call, even with another good channel',
      body: 'return [attempt(() => guardParent(3)), attempt(() => guardParent(0))]',
      expected: ['ok', INSTALLED],
    },
    {
      name: 'calls after a guard: arguments first, then the installed guard',
      body: `guardParent(3); return [attempt(() => guardParent(-1)), attempt(() => guardParent(${regular})),
        attempt(() => guardParent(4))]`,
      expected: [INVALID, INSTALLED, INSTALLED],
    },
    {
      name: 'failed calls leave the process unguarded and hold no descriptor',
      body: `const before = openDescriptors();
        const failures = [attempt(() => guardParent(4)), attempt(() => guardParent(900))];
        const leftOver = JSON.stringify(before) !== JSON.stringify(openDescriptors());
        return [...failures, leftOver, attempt(() => guardParent(3))]`,
      expected: [NOT_BLOCKING, NOT_CHANNEL, false, 'ok'],
    },
  ];
  for (const row of rows) {
    test(row.name, BOUNDED, (t) => assert.deepEqual(probe(t, row.body), row.expected));
  }

  test('a process that does not lead its group is refused before its descriptor is examined', BOUNDED, (t) => {
    const body = `return [attempt(() => guardParent(3)), attempt(() => guardParent(${regular})),
      attempt(() => guardParent(900)), attempt(() => guardParent(-1))]`;
    assert.deepEqual(probe(t, body, { leader: false }), [NOT_LEADER, NOT_LEADER, NOT_LEADER, INVALID]);
  });

  test('no descriptor left for the duplicate', BOUNDED, (t) => {
    const body = `const fillers = [];
      try { for (;;) fillers.push(fs.openSync('/dev/null', 'r')); } catch {}
      const starved = attempt(() => guardParent(3));
      for (const fd of fillers) fs.closeSync(fd);
      return [fillers.length > 0, starved, attempt(() => guardParent(3))]`;
    assert.deepEqual(probe(t, body, { limits: 'ulimit -n 64' }), [true, CANNOT_RETAIN, 'ok']);
  });

  // Threads count against the user's process limit, which binds only a user
  // without privileges: the probe runs as nobody and, once Node's own threads
  // run, lowers its own limit to one process (lowering needs no privilege).
  test('a thread that cannot be created leaves no duplicate and no guard', BOUNDED, (t) => {
    const dir = freshDir(t);
    const pipe = makePipe(dir);
    const sysbridge = path.join(readableNativeDir(), 'sysbridge.node');
    const body = `require('node:child_process').execFileSync('prlimit', ['--pid=' + process.pid, '--nproc=1']);
      const before = openDescriptors();
      const results = [attempt(() => guardParent(3)), attempt(() => guardParent(3))];
      return [...results, JSON.stringify(before) === JSON.stringify(openDescriptors())]`;
    const result = spawnSync(process.execPath, [probePath, sysbridge, body], {
      uid: NOBODY, gid: NOBODY, cwd: '/', detached: true, encoding: 'utf8', timeout: 60000,
      stdio: ['ignore', 'pipe', 'pipe', pipe.readFd],
    });
    closeQuietly(pipe.readFd);
    closeQuietly(pipe.writeFd);
    assert.equal(result.status, 0, result.stderr);
    const lines = result.stdout.trim().split('\n');
    assert.deepEqual(JSON.parse(lines[lines.length - 1]), [CANNOT_START, CANNOT_START, true]);
  });

  test('the guard reads its own close-on-exec duplicate above the standard streams', BOUNDED, (t) => {
    const body = `const flags = (fd) => fs.readFileSync('/proc/self/fdinfo/' + fd, 'utf8').match(/flags:\\s*(\\d+)/)[1];
      const target = (fd) => { try { return fs.readlinkSync('/proc/self/fd/' + fd); } catch { return null; } };
      const channel = target(0);
      const passedFlags = flags(0);
      guardParent(0);
      const copies = openDescriptors().filter((fd) => fd !== 0 && target(fd) === channel);
      return { copies: copies.length, above: copies.every((fd) => fd >= 3),
        cloexec: copies.every((fd) => (parseInt(flags(fd), 8) & 0o2000000) !== 0),
        passedUnchanged: target(0) === channel && flags(0) === passedFlags }`;
    assert.deepEqual(probe(t, body), { copies: 1, above: true, cloexec: true, passedUnchanged: true });
  });
});

// An owned child in its own group with three grandchildren; the test holds
// the only write end of its channel (or the socket's peer). In mode
// 'answer', alive() is a round trip over its standard streams.
async function startGuarded(t, { mode = 'idle', option = null, channel = 'pipe', childHoldsWriteEnd = false } = {}) {
  const dir = freshDir(t);
  const pipe = channel === 'pipe' ? makePipe(dir) : null;
  const stdio = [mode === 'answer' ? 'pipe' : 'ignore', 'pipe', 'pipe', pipe ? pipe.readFd : 'pipe'];
  if (childHoldsWriteEnd) stdio.push(pipe.writeFd);
  const args = [childPath, sysbridgePath, mode, '3'];
  if (option) args.push(option);
  const child = spawn(process.execPath, args, { detached: true, stdio });
  t.after(() => killGroup(child.pid));
  const exit = exitOf(child);
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  if (pipe) closeQuietly(pipe.readFd);
  const lines = lineReader(child.stdout);
  const info = JSON.parse(await lines.next().catch((error) => assert.fail(`${error.message} ${stderr}`)));
  t.after(() => { if (pipe) closeQuietly(pipe.writeFd); });
  const closeHostEnd = () => (pipe ? closeQuietly(pipe.writeFd) : child.stdio[3].destroy());
  const alive = async () => {
    child.stdin.write('\n');
    assert.equal(await lines.next(), 'alive');
  };
  return { child, exit, info, pipe, lines, closeHostEnd, alive };
}

function assertWholeGroupPresent({ child, info }) {
  assert.equal(info.pid, child.pid);
  assert.equal(info.grandchildren.length, 3);
  for (const pid of info.grandchildren) assert.equal(processStat(pid).pgrp, child.pid);
  assert.deepEqual(groupMembers(child.pid).sort(), [child.pid, ...info.grandchildren].sort());
}

async function assertGroupKilled({ child, exit, info }) {
  assert.deepEqual(await exit, { code: null, signal: 'SIGKILL' });
  assert.ok(await eventually(() => groupMembers(child.pid).length === 0), 'the group outlived its parent');
  for (const pid of info.grandchildren) assert.equal(running(pid), false);
}

describe('the guard firing', () => {
  for (const mode of ['idle', 'busy']) {
    test(`kills the child and its grandchildren when the parent closes its end (JavaScript thread ${mode})`, BOUNDED, async (t) => {
      const guarded = await startGuarded(t, { mode });
      assertWholeGroupPresent(guarded);
      if (mode === 'busy') await eventually(() => processStat(guarded.child.pid).state === 'R', 2000);
      guarded.closeHostEnd();
      await assertGroupKilled(guarded);
    });
  }

  test('a socket channel ends the same way', BOUNDED, async (t) => {
    const guarded = await startGuarded(t, { channel: 'socket' });
    assertWholeGroupPresent(guarded);
    guarded.closeHostEnd();
    await assertGroupKilled(guarded);
  });

  test('works on its own duplicate, which no grandchild inherits', BOUNDED, async (t) => {
    const guarded = await startGuarded(t, { mode: 'busy', option: 'close-passed' });
    assertWholeGroupPresent(guarded);
    const channel = descriptorTarget(process.pid, guarded.pipe.writeFd);
    const holding = (pid) => openDescriptors(pid).filter((fd) => descriptorTarget(pid, fd) === channel);
    const held = holding(guarded.child.pid);
    assert.equal(held.length, 1);
    assert.ok(held[0] >= 3);
    for (const pid of guarded.info.grandchildren) assert.deepEqual(holding(pid), []);
    guarded.closeHostEnd();
    await assertGroupKilled(guarded);
  });

  test('bytes from the parent change nothing', BOUNDED, async (t) => {
    const guarded = await startGuarded(t, { mode: 'busy' });
    pushThrough(guarded.pipe.writeFd);
    assertWholeGroupPresent(guarded);
    guarded.closeHostEnd();
    await assertGroupKilled(guarded);
  });

  // Closing one of two write ends wakes no reader: a round trip after it is
  // as late as any moment to look.
  test('a write end held by the child itself keeps the guard from firing', BOUNDED, async (t) => {
    const guarded = await startGuarded(t, { mode: 'answer', childHoldsWriteEnd: true });
    guarded.closeHostEnd();
    await guarded.alive();
    assertWholeGroupPresent(guarded);
    killGroup(guarded.child.pid);
    await guarded.exit;
  });
});

// A Node socket over the channel's descriptor makes the open channel
// non-blocking for the watcher too: reads then answer EAGAIN while the
// parent lives, and that must not count as its end.
describe('a channel made non-blocking after the guard', () => {
  const O_NONBLOCK = 0o4000;
  const flagsOf = (pid, fd) => parseInt(fs.readFileSync(`/proc/${pid}/fdinfo/${fd}`, 'utf8').match(/flags:\s*(\d+)/)[1], 8);
  for (const option of ['socket-paused', 'socket-reading']) {
    test(`bytes and silence do not fire the guard (${option}); the parent's end still does`, BOUNDED, async (t) => {
      const guarded = await startGuarded(t, { mode: 'answer', option });
      assert.ok((flagsOf(guarded.child.pid, 3) & O_NONBLOCK) !== 0, 'the channel did not become non-blocking');
      for (let round = 0; round < 3; round++) {
        fs.writeSync(guarded.pipe.writeFd, Buffer.alloc(100, 0x61));
        await guarded.alive();
      }
      assertWholeGroupPresent(guarded);
      guarded.closeHostEnd();
      await assertGroupKilled(guarded);
    });
  }
});

// The parent ending its owned child with a signal must not leave the
// grandchildren behind: the guard kills them, and the child then ends by that
// very signal, so the parent sees what it sent. A listener of the host's own
// keeps the signal.
describe('stop signals', () => {
  const rows = [
    { signal: 'SIGTERM', mode: 'idle' },
    { signal: 'SIGTERM', mode: 'busy' },
    { signal: 'SIGINT', mode: 'idle' },
    { signal: 'SIGHUP', mode: 'idle' },
    { signal: 'SIGUSR2', mode: 'idle' },
    { signal: 'SIGALRM', mode: 'idle' },
  ];
  for (const { signal, mode } of rows) {
    test(`${signal} to the child (JavaScript thread ${mode}): the group is gone before the child ends by ${signal}`, BOUNDED, async (t) => {
      const guarded = await startGuarded(t, { mode });
      assertWholeGroupPresent(guarded);
      if (mode === 'busy') await eventually(() => processStat(guarded.child.pid).state === 'R', 2000);
      guarded.child.kill(signal);
      assert.deepEqual(await guarded.exit, { code: null, signal });
      assert.deepEqual(groupMembers(guarded.child.pid), []);
    });
  }

  for (const option of ['listen-before', 'listen-after']) {
    test(`a SIGTERM listener of the host's own keeps its behaviour (${option})`, BOUNDED, async (t) => {
      const guarded = await startGuarded(t, { mode: 'answer', option });
      guarded.child.kill('SIGTERM');
      assert.equal(await guarded.lines.next(), 'SIGTERM taken');
      await guarded.alive();
      assertWholeGroupPresent(guarded);
      guarded.closeHostEnd();
      await assertGroupKilled(guarded);
    });
  }
});
