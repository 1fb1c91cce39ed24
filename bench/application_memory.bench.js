'use strict';
// applicationMemory() latency for process trees of 1, 50 and 500 processes,
// beside `ps -A -o pid,ppid,rss` (what a host would run otherwise) on the
// same machine state. Prints medians, then the ratio for the 500-process
// tree beside its target: no slower than ps.
const fs = require('node:fs');
const { spawn, spawnSync } = require('node:child_process');
const { sysbridgePath } = require('../scripts/lib/native.js');
const { reportRatio } = require('./lib/report.js');

const sysbridge = require(sysbridgePath);

const TREE_SIZES = [1, 50, 500];
const ROUNDS = 31;
const TARGET = 1;

function childCount() {
  let count = 0;
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      if (Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === process.pid) count++;
    } catch { /* gone */ }
  }
  return count;
}

async function grow(children, size) {
  while (children.length < size - 1) {
    const child = spawn('sleep', ['1000'], { stdio: 'ignore' });
    child.exited = new Promise((resolve) => child.once('exit', resolve));
    children.push(child);
  }
  while (childCount() < size - 1) await new Promise((resolve) => setTimeout(resolve, 10));
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function milliseconds(start) {
  return Number(process.hrtime.bigint() - start) / 1e6;
}

async function sampleLatency(size) {
  const times = [];
  for (let i = 0; i < ROUNDS; i++) {
    const start = process.hrtime.bigint();
    const result = await sysbridge.applicationMemory();
    times.push(milliseconds(start));
    if (result.processCount !== size) throw new Error(`measured ${result.processCount} processes, not ${size}`);
  }
  return median(times);
}

function psLatency() {
  const times = [];
  for (let i = 0; i < ROUNDS; i++) {
    const start = process.hrtime.bigint();
    const run = spawnSync('ps', ['-A', '-o', 'pid,ppid,rss'], { stdio: ['ignore', 'pipe', 'inherit'], maxBuffer: 1 << 24 });
    times.push(milliseconds(start));
    if (run.status !== 0) throw new Error('ps failed');
  }
  return median(times);
}

async function main() {
  const children = [];
  let lastRatio = 0;
  try {
    for (const size of TREE_SIZES) {
      await grow(children, size);
      // Warm both sides: page cache of the binaries, the worker pool.
      await sysbridge.applicationMemory();
      spawnSync('ps', ['-A', '-o', 'pid,ppid,rss'], { stdio: 'ignore' });
      const ours = await sampleLatency(size);
      const theirs = psLatency();
      const processes = fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name)).length;
      lastRatio = ours / theirs;
      console.log(`tree of ${size} (${processes} on the machine): applicationMemory median ${ours.toFixed(2)} ms, ` +
        `ps median ${theirs.toFixed(2)} ms, ratio ${lastRatio.toFixed(2)}`);
    }
  } finally {
    for (const child of children) child.kill('SIGKILL');
    await Promise.all(children.map((child) => child.exited));
  }
  reportRatio('applicationMemory/ps for the 500-process tree', lastRatio, TARGET);
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
