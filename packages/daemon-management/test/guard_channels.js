'use strict';
// Lifetime channels and process groups as the suites of the guard and of
// corvantis-warden see them: real pipes whose write end only the test holds,
// and the live members of a process group read from /proc.
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

// Node only makes socket pairs for a child's stdio, so a real pipe comes
// from a FIFO: opened read-write first so that neither end's open blocks,
// then one write end and one blocking read end, then the name is removed so
// that nobody else can reach the pipe. Every descriptor Node opens is
// close-on-exec; a child gets an end only where the test places it.
function makePipe(dir, { nonBlockingRead = false } = {}) {
  const fifo = path.join(dir, `channel-${process.pid}-${Math.random().toString(36).slice(2)}`);
  execFileSync('mkfifo', ['-m', '600', fifo]);
  const both = fs.openSync(fifo, fs.constants.O_RDWR);
  const writeFd = fs.openSync(fifo, fs.constants.O_WRONLY);
  const readFd = fs.openSync(fifo, fs.constants.O_RDONLY | (nonBlockingRead ? fs.constants.O_NONBLOCK : 0));
  fs.closeSync(both);
  fs.unlinkSync(fifo);
  return { readFd, writeFd };
}

function closeQuietly(fd) {
  try { fs.closeSync(fd); } catch { /* already closed */ }
}

// state, parent and process group of pid, or null when it is gone. The
// command name may hold spaces and parentheses; the fields follow the last
// ')'.
function processStat(pid) {
  let text;
  try { text = fs.readFileSync(`/proc/${pid}/stat`, 'utf8'); } catch { return null; }
  const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
  return { state: fields[0], ppid: Number(fields[1]), pgrp: Number(fields[2]) };
}

// The init of this machine does not reap orphans: a killed process that was
// handed to it stays a zombie. A zombie runs nothing, so it counts as gone.
function running(pid) {
  const stat = processStat(pid);
  return stat !== null && stat.state !== 'Z' && stat.state !== 'X';
}

function groupMembers(pgid) {
  const members = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const stat = processStat(name);
    if (stat && stat.pgrp === pgid && stat.state !== 'Z' && stat.state !== 'X') members.push(Number(name));
  }
  return members;
}

// The runner's own bound on a test, above every wait's bound.
const BOUNDED = { timeout: 120000 };

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls until predicate holds or the bound passes; returns whether it held.
// The bound is generous: the sanitizer build runs several times slower. It
// is kept on the monotonic clock, as every wait of the suites is: a wall
// clock set forward (a virtual machine resumed, a time sync) once ended a
// 10-second wait after 4 seconds and failed a test whose processes had done
// nothing wrong.
async function eventually(predicate, boundMs = 10000) {
  const end = performance.now() + boundMs;
  for (;;) {
    if (predicate()) return true;
    if (performance.now() > end) return false;
    await sleep(5);
  }
}

// The inode text ("pipe:[N]" or "socket:[N]") that a process's descriptor
// names, or null.
function descriptorTarget(pid, fd) {
  try { return fs.readlinkSync(`/proc/${pid}/fd/${fd}`); } catch { return null; }
}

function openDescriptors(pid) {
  try { return fs.readdirSync(`/proc/${pid}/fd`).map(Number).sort((a, b) => a - b); } catch { return []; }
}

// Waits end with a failure after this bound instead of stalling the suite
// with a process that never goes away; the test's cleanup then kills it.
// Generous, since the sanitizer build runs several times slower.
const WAIT_BOUND_MS = 30000;

function bounded(promise, what) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${what}: nothing within ${WAIT_BOUND_MS} ms`)), WAIT_BOUND_MS);
    timer.unref();
    promise.then((value) => { clearTimeout(timer); resolve(value); },
      (error) => { clearTimeout(timer); reject(error); });
  });
}

// The exit and its signal, from the moment the child is spawned.
function exitOf(child) {
  return bounded(new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal }))), 'exit');
}

// Everything a stream carries until it closes.
function collect(stream) {
  return bounded(new Promise((resolve) => {
    let text = '';
    stream.setEncoding('utf8');
    stream.on('data', (chunk) => { text += chunk; });
    stream.on('close', () => resolve(text));
    stream.on('error', () => {});
  }), 'end of stream');
}

// The first line a child prints, parsed as JSON.
function firstLine(stream) {
  return bounded(new Promise((resolve, reject) => {
    let text = '';
    stream.setEncoding('utf8');
    const onData = (chunk) => {
      text += chunk;
      const end = text.indexOf('\n');
      if (end < 0) return;
      stream.off('data', onData);
      try { resolve(JSON.parse(text.slice(0, end))); } catch (error) { reject(error); }
    };
    stream.on('data', onData);
    stream.on('close', () => reject(new Error(`closed before a line: ${text}`)));
  }), 'first line');
}

// More bytes than any pipe holds (64 KiB unless raised): a blocking write of
// them returns only once the reader has taken all but a pipe's worth, so
// the reader was alive and reading after the first bytes arrived. A reader
// that died of them makes the write fail (EPIPE; Node ignores SIGPIPE).
const MORE_THAN_A_PIPE_HOLDS = 1 << 20;

function pushThrough(fd) {
  const bytes = Buffer.alloc(MORE_THAN_A_PIPE_HOLDS, 0x61);
  bytes.fill(0, 0, 4096);
  for (let offset = 0; offset < bytes.length;) offset += fs.writeSync(fd, bytes, offset);
}

// Reads a stream line by line; next() gives the next line, or fails when
// the stream closes first or nothing comes within the bound.
function lineReader(stream) {
  const lines = [];
  const waiting = [];
  let text = '';
  let closed = false;
  stream.setEncoding('utf8');
  const settle = () => {
    while (waiting.length > 0 && (lines.length > 0 || closed)) {
      const { resolve, reject } = waiting.shift();
      if (lines.length > 0) resolve(lines.shift());
      else reject(new Error(`closed before a line: ${text}`));
    }
  };
  stream.on('data', (chunk) => {
    text += chunk;
    for (let end = text.indexOf('\n'); end >= 0; end = text.indexOf('\n')) {
      lines.push(text.slice(0, end));
      text = text.slice(end + 1);
    }
    settle();
  });
  stream.on('close', () => { closed = true; settle(); });
  stream.on('error', () => {});
  return {
    next: () => bounded(new Promise((resolve, reject) => { waiting.push({ resolve, reject }); settle(); }), 'next line'),
  };
}

// Kills what a failed test may leave behind.
function killGroup(pgid) {
  try { process.kill(-pgid, 'SIGKILL'); } catch { /* already gone */ }
}

module.exports = {
  BOUNDED, makePipe, closeQuietly, processStat, running, groupMembers, sleep, eventually,
  descriptorTarget, openDescriptors, exitOf, collect, firstLine, lineReader, pushThrough, killGroup,
};
