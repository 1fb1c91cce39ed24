'use strict';
// applicationMemory() against real process trees: the own process alone,
// children and grandchildren (one of another user, one whose name mimics the
// fields of /proc/PID/stat, one that allocates a known amount), the limit of
// 512 processes, ignored arguments, and calls in flight together.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { sysbridgePath } = require('../../../scripts/lib/native.js');
const { NOBODY, runAsUser } = require('../../../scripts/lib/other-user.js');
const { inScratch } = require('../../../scripts/lib/scratch.js');

const sysbridge = require(sysbridgePath);

const MEBIBYTE = 1024 * 1024;
const LIMIT = 'Corvantis\'s process count exceeds the sampling limit.';
// What the test process itself may allocate or free between a sample and
// the independent reading beside it.
const SLACK = 16 * MEBIBYTE;

// RssAnon + VmSwap, read without the add-on.
function statusFootprint(pid) {
  const text = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  let bytes = 0;
  for (const name of ['RssAnon', 'VmSwap']) {
    const match = new RegExp(`^${name}:\\s+(\\d+) kB$`, 'm').exec(text);
    if (match) bytes += Number(match[1]) * 1024;
  }
  return bytes;
}

// The process ids below root, read from /proc by parent links. The name in
// /proc/PID/stat may hold spaces and parentheses, so fields start after the
// last ")".
function descendants(root) {
  const children = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try { stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8'); } catch { continue; }
    const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    if (!children.has(parent)) children.set(parent, []);
    children.get(parent).push(Number(name));
  }
  const found = [];
  const queue = [root];
  while (queue.length > 0) {
    for (const child of children.get(queue.shift()) || []) {
      found.push(child);
      queue.push(child);
    }
  }
  return found;
}

function treeFootprint() {
  let bytes = 0;
  for (const pid of [process.pid, ...descendants(process.pid)]) {
    try { bytes += statusFootprint(pid); } catch { /* gone meanwhile */ }
  }
  return bytes;
}

async function until(condition, what) {
  const deadline = performance.now() + 30000;
  while (!condition()) {
    if (performance.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

function command(pid) {
  try { return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim(); } catch { return ''; }
}

// Every child leads its own group, so that grandchildren go with it.
function start(file, args, options = {}) {
  const child = spawn(file, args, { stdio: 'ignore', detached: true, ...options });
  child.exited = new Promise((resolve) => child.once('exit', resolve));
  return child;
}

// Ends the groups and waits until Node has reaped every child: a zombie is
// still a child and would be counted by the next test.
async function stop(children) {
  for (const child of children) {
    try { process.kill(-child.pid, 'SIGKILL'); } catch { /* already gone */ }
  }
  await Promise.all(children.map((child) => child.exited));
  await until(() => descendants(process.pid).length === 0, 'the children to be reaped');
}

function assertShape(result) {
  assert.deepEqual(Object.keys(result), ['bytes', 'processCount', 'metric']);
  assert.equal(result.metric, 'PhysicalFootprint');
  assert.ok(Number.isSafeInteger(result.bytes) && result.bytes > 0, `bytes ${result.bytes}`);
}

function assertClose(bytes, before, after) {
  const low = Math.min(before, after) - SLACK;
  const high = Math.max(before, after) + SLACK;
  assert.ok(bytes >= low && bytes <= high,
    `${bytes} bytes, independently ${before} and ${after}`);
}

test('a process without children measures its own footprint', async () => {
  const before = statusFootprint(process.pid);
  const result = await sysbridge.applicationMemory();
  const after = statusFootprint(process.pid);
  assertShape(result);
  assert.equal(result.processCount, 1);
  assertClose(result.bytes, before, after);
});

test('arguments change nothing', async () => {
  for (const args of [[1, 2, 3], ['x'], [{}, null, undefined], [() => 1]]) {
    const result = await sysbridge.applicationMemory(...args);
    assertShape(result);
    assert.equal(result.processCount, 1);
  }
});

test('calls in flight together each get the whole figure', async () => {
  const before = statusFootprint(process.pid);
  const results = await Promise.all(Array.from({ length: 16 }, () => sysbridge.applicationMemory()));
  const after = statusFootprint(process.pid);
  for (const result of results) {
    assertShape(result);
    assert.equal(result.processCount, 1);
    assertClose(result.bytes, before, after);
  }
});

test('children and grandchildren are counted and measured', inScratch(async (dir, t) => {
  // A name that a parser stopping at the first ")" would read a parent from.
  const mimic = path.join(dir, 'x) S 1 1 (y');
  fs.copyFileSync('/bin/sleep', mimic);
  fs.chmodSync(mimic, 0o755);
  fs.chmodSync(dir, 0o755);
  const children = [
    start('sleep', ['1000']),
    start('sleep', ['1000'], { uid: NOBODY, gid: NOBODY }),
    start(mimic, ['1000']),
    start('sh', ['-c', 'sleep 1000 & sh -c "sleep 1000 & wait" & wait']),
  ];
  t.after(() => stop(children));
  // Four children, the shell's sleep and inner shell, and the inner sleep.
  await until(() => descendants(process.pid).filter((pid) => command(pid) === 'sleep').length === 4 &&
    children.slice(0, 3).every((child) => command(child.pid) !== 'node'), 'the tree to start');

  const before = treeFootprint();
  const result = await sysbridge.applicationMemory();
  const after = treeFootprint();
  assertShape(result);
  assert.equal(result.processCount, 1 + descendants(process.pid).length);
  assert.equal(result.processCount, 8);
  assertClose(result.bytes, before, after);
}, { prefix: 'application-memory-' }));

// /proc/PID/stat prints a command name raw, newlines included: such a name
// must neither hide the child nor its memory.
test('a child whose name holds a newline is counted', inScratch(async (dir, t) => {
  const named = path.join(dir, 'line\nbreak) S 1');
  fs.copyFileSync('/bin/sleep', named);
  fs.chmodSync(named, 0o755);
  const children = [start(named, ['1000'])];
  t.after(() => stop(children));
  await until(() => command(children[0].pid).startsWith('line\n'), 'the child to start');

  const result = await sysbridge.applicationMemory();
  assertShape(result);
  assert.equal(result.processCount, 2);
}, { prefix: 'application-memory-' }));

test('what a child allocates shows in the total', async (t) => {
  const size = 128 * MEBIBYTE;
  const child = spawn(process.execPath, ['-e', `
    const kept = [];
    process.stdin.on('data', () => {
      kept.push(Buffer.alloc(${size}, 1));
      process.stdout.write('grown\\n');
    });
    process.stdout.write('ready\\n');
  `], { stdio: ['pipe', 'pipe', 'inherit'] });
  child.exited = new Promise((resolve) => child.once('exit', resolve));
  t.after(async () => {
    child.kill('SIGKILL');
    await child.exited;
  });
  const lines = [];
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (text) => lines.push(...text.trim().split('\n')));
  await until(() => lines.includes('ready'), 'the child to start');

  const small = await sysbridge.applicationMemory();
  child.stdin.write('grow\n');
  await until(() => lines.includes('grown'), 'the child to allocate');
  const large = await sysbridge.applicationMemory();
  assert.equal(small.processCount, 2);
  assert.equal(large.processCount, 2);
  const grown = large.bytes - small.bytes;
  assert.ok(Math.abs(grown - size) < 2 * SLACK, `grew by ${grown} bytes for ${size}`);
});

test('a tree of 512 processes is measured, one more is refused', async (t) => {
  const children = [];
  t.after(() => stop(children));
  for (let i = 0; i < 511; i++) children.push(start('sleep', ['1000']));
  await until(() => descendants(process.pid).length === 511, 'the children to start');
  const full = await sysbridge.applicationMemory();
  assert.equal(full.processCount, 512);

  children.push(start('sleep', ['1000']));
  await until(() => descendants(process.pid).length === 512, 'one more child');
  await assert.rejects(sysbridge.applicationMemory(), (error) => {
    assert.equal(error.constructor, Error);
    assert.equal(error.message, LIMIT);
    assert.equal(error.code, undefined);
    return true;
  });
});

test('another user measures its own process', () => {
  const result = runAsUser(`
    const sysbridge = require(require('node:path').join(nativeDir, 'sysbridge.node'));
    sysbridge.applicationMemory().then(
      (value) => console.log(JSON.stringify(value)),
      (error) => console.log(JSON.stringify({ error: error.message })));
  `);
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.value.processCount, 1);
  assert.equal(result.value.metric, 'PhysicalFootprint');
  assert.ok(result.value.bytes > 0);
});
