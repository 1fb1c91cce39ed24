'use strict';
// Process lifetime latencies: from the host closing its end of the lifetime
// channel to the last process of the group gone, for corvantis-warden and
// for a guarded Node child; and from a command's exit to its status line,
// beside a Node parent's own exit event for the same command run directly.
// Targets: the group gone within 5 ms, the status line within 1 ms (both
// medians, reported as the ratio to that budget).
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { root, wardenPath, sysbridgePath } = require('../scripts/lib/native.js');
const { reportRatio } = require('./lib/report');
const {
  makePipe, closeQuietly, running, groupMembers, eventually, exitOf, firstLine, killGroup,
} = require(path.join(root, 'packages', 'daemon-management', 'test', 'guard_channels.js'));

const KILL_ROUNDS = 60;
const GUARD_ROUNDS = 40;
const STATUS_ROUNDS = 40;
const KILL_TARGET_MS = 5;
const STATUS_TARGET_MS = 1;
const guardChildPath = path.join(root, 'packages', 'daemon-management', 'test', 'guard_child.js');

const now = () => Number(process.hrtime.bigint()) / 1e6;

function summary(samples) {
  const sorted = [...samples].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { median: at(0.5), p90: at(0.9), max: sorted[sorted.length - 1] };
}

function show(name, samples) {
  const { median, p90, max } = summary(samples);
  console.log(`${name}: median ${median.toFixed(2)} ms, p90 ${p90.toFixed(2)} ms, max ${max.toFixed(2)} ms over ${samples.length} rounds`);
  return { median, p90, max };
}

// Closes the host's end and spins on /proc until none of the members runs.
function timeKill(writeFd, members) {
  const start = now();
  closeQuietly(writeFd);
  while (members.some(running)) { /* spin */ }
  return now() - start;
}

async function wardenKill(dir) {
  const pipe = makePipe(dir);
  const warden = spawn(wardenPath, ['sh', '-c', 'sleep 1000 & sleep 1000 & exec sleep 1000'],
    { detached: true, stdio: ['ignore', 'ignore', 'ignore', pipe.readFd, 'pipe'] });
  const exit = exitOf(warden);
  closeQuietly(pipe.readFd);
  try {
    if (!await eventually(() => groupMembers(warden.pid).length === 4)) throw new Error('the command did not start');
    return timeKill(pipe.writeFd, groupMembers(warden.pid));
  } finally {
    closeQuietly(pipe.writeFd);
    killGroup(warden.pid);
    await exit;
  }
}

async function guardKill(dir) {
  const pipe = makePipe(dir);
  const child = spawn(process.execPath, [guardChildPath, sysbridgePath, 'idle', '3'],
    { detached: true, stdio: ['ignore', 'pipe', 'inherit', pipe.readFd] });
  const exit = exitOf(child);
  closeQuietly(pipe.readFd);
  try {
    await firstLine(child.stdout);
    return timeKill(pipe.writeFd, groupMembers(child.pid));
  } finally {
    closeQuietly(pipe.writeFd);
    killGroup(child.pid);
    await exit;
  }
}

// The command waits on a gate, then stamps the wall clock just before it
// exits (`date` prints and ends). The figure runs from that stamp to the
// moment the status line is read, so it covers the command's own teardown
// and the supervisor's report, not the shell's way from the gate to exit.
const COMMAND = ['sh', '-c', 'read line; exec date +%s%N'];
const wallClockMs = () => performance.timeOrigin + performance.now();

function exitStamp(fd) {
  const text = Buffer.alloc(32);
  const length = fs.readSync(fd, text);
  const stamp = Number(text.toString('utf8', 0, length).trim()) / 1e6;
  if (!Number.isFinite(stamp)) throw new Error(`unexpected stamp ${text.toString('utf8', 0, length)}`);
  return stamp;
}

async function statusLine(dir) {
  const gate = makePipe(dir);
  const stamp = makePipe(dir);
  const status = makePipe(dir);
  const lifetime = makePipe(dir);
  const warden = spawn(wardenPath, COMMAND,
    { detached: true, stdio: [gate.readFd, stamp.writeFd, 'ignore', lifetime.readFd, status.writeFd] });
  const exit = exitOf(warden);
  for (const fd of [gate.readFd, stamp.writeFd, lifetime.readFd, status.writeFd]) closeQuietly(fd);
  try {
    if (!await eventually(() => groupMembers(warden.pid).length === 2)) throw new Error('the command did not start');
    closeQuietly(gate.writeFd);
    const line = Buffer.alloc(16);
    const length = fs.readSync(status.readFd, line);
    const reported = wallClockMs();
    if (line.toString('utf8', 0, length) !== '0\n') throw new Error(`unexpected status ${line.toString('utf8', 0, length)}`);
    return reported - exitStamp(stamp.readFd);
  } finally {
    for (const fd of [gate.writeFd, stamp.readFd, status.readFd, lifetime.writeFd]) closeQuietly(fd);
    killGroup(warden.pid);
    await exit;
  }
}

// The same command and gate run directly: how soon a Node parent itself
// learns of the exit (libuv's SIGCHLD handling and waitpid).
async function directExit(dir) {
  const gate = makePipe(dir);
  const stamp = makePipe(dir);
  const command = spawn(COMMAND[0], COMMAND.slice(1), { stdio: [gate.readFd, stamp.writeFd, 'ignore'] });
  const exit = exitOf(command);
  closeQuietly(gate.readFd);
  closeQuietly(stamp.writeFd);
  try {
    if (!await eventually(() => running(command.pid) && fs.readlinkSync(`/proc/${command.pid}/exe`).endsWith('sh'))) {
      throw new Error('the command did not start');
    }
    closeQuietly(gate.writeFd);
    await exit;
    const reported = wallClockMs();
    return reported - exitStamp(stamp.readFd);
  } finally {
    closeQuietly(gate.writeFd);
    closeQuietly(stamp.readFd);
  }
}

async function measure(name, rounds, run) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lifetime-bench-'));
  const samples = [];
  try {
    for (let i = 0; i < rounds; i++) samples.push(await run(dir));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  return show(name, samples);
}

(async () => {
  const warden = await measure('warden: host end closed -> group gone', KILL_ROUNDS, wardenKill);
  const guard = await measure('guard: parent end closed -> group gone', GUARD_ROUNDS, guardKill);
  const status = await measure('warden: command exit -> status line', STATUS_ROUNDS, statusLine);
  await measure('baseline: command exit -> Node parent\'s exit event, run directly', STATUS_ROUNDS, directExit);
  reportRatio(`warden kill median / ${KILL_TARGET_MS} ms`, warden.median / KILL_TARGET_MS, 1);
  reportRatio(`guard kill median / ${KILL_TARGET_MS} ms`, guard.median / KILL_TARGET_MS, 1);
  reportRatio(`warden status line median / ${STATUS_TARGET_MS} ms`, status.median / STATUS_TARGET_MS, 1);
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
