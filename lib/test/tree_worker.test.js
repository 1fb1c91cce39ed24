'use strict';
// The tree walks run in a worker: the event loop keeps turning while a
// 20,000-file tree is flushed and removed, and the worker acts only on the
// staging directory and tree the main thread inspected.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { syncTree, removeTree, closeTreeWorkers } = require('../tree.js');
const native = require('../native.js');
const sysbridge = require('../sysbridge.js');
const { scratch } = require('./fixtures.js');
const { makeScratch, removeScratch } = require('../../scripts/lib/scratch.js');

const os = require('node:os');
const { spawnSync } = require('node:child_process');

const FILES = 20000;
const PER_DIRECTORY = 500;
const LONGEST_GAP_MS = 50;
const TICK_MS = 1;
// A machine loaded by other work can stall any thread now and then; a walk
// on the event loop stalls it in every round. So the property holds when
// one round of a few stays under the bound.
const ROUNDS = 3;
const sysbridgePath = native.binaryPath('sysbridge.node');

function privateStaging(t) {
  const staging = path.join(scratch(t), 'Staging');
  fs.mkdirSync(staging, { mode: 0o700 });
  return staging;
}

// A tmpfs keeps 20,000 flushes from taking minutes on a disk; the walk
// itself still takes long enough to show on the event loop if it ran there.
function memoryStaging(t) {
  const dir = makeScratch('corvantis-lib-loop-');
  const mounted = spawnSync('mount', ['-t', 'tmpfs', '-o', 'mode=0755', 'tmpfs', dir]).status === 0;
  if (!mounted) t.diagnostic('no tmpfs (not root?): the tree lives on the disk');
  t.after(() => {
    if (mounted) spawnSync('umount', [dir]);
    if (t.passed) removeScratch(dir);
  });
  const staging = path.join(dir, 'Staging');
  fs.mkdirSync(staging, { mode: 0o700 });
  return staging;
}

function bigTree(root) {
  fs.mkdirSync(root, { mode: 0o700 });
  for (let i = 0; i < FILES; i++) {
    const dir = path.join(root, `d${Math.floor(i / PER_DIRECTORY)}`);
    if (i % PER_DIRECTORY === 0) fs.mkdirSync(dir, { mode: 0o700 });
    fs.writeFileSync(path.join(dir, `f${i}`), `${i}\n`, { mode: 0o600 });
  }
}

// Runs the work while a timer ticks every millisecond; returns the longest
// time between two ticks (or from the start to the first tick, or from the
// last tick to the end) and how long the work took.
async function measure(work) {
  const started = process.hrtime.bigint();
  let last = started;
  let longest = 0;
  const timer = setInterval(() => {
    const now = process.hrtime.bigint();
    longest = Math.max(longest, Number(now - last) / 1e6);
    last = now;
  }, TICK_MS);
  try {
    await work();
  } finally {
    clearInterval(timer);
  }
  const now = process.hrtime.bigint();
  return { gap: Math.max(longest, Number(now - last) / 1e6), took: Number(now - started) / 1e6 };
}

async function round(staging) {
  bigTree(path.join(staging, 'Corvantis.app'));
  const handle = sysbridge.openMacUpdateDirectory(staging, true);
  try {
    const identity = sysbridge.inspectMacUpdateDirectory(handle, 'Corvantis.app');
    const flush = await measure(() => syncTree(sysbridgePath, handle, 'Corvantis.app', identity));
    assert.equal(sysbridge.inspectMacUpdateDirectory(handle, 'Corvantis.app'), identity, 'the flush leaves the tree');
    const removal = await measure(() => removeTree(sysbridgePath, handle, 'Corvantis.app', identity));
    assert.deepEqual(fs.readdirSync(staging), [], 'the whole tree was removed');
    return { flush, removal };
  } finally {
    sysbridge.closeMacUpdateDirectory(handle);
  }
}

test(`flushing and removing a ${FILES}-file tree leaves the event loop free`, async (t) => {
  // Less noise from the rest of the machine for this thread (root may).
  try { os.setPriority(0, -20); } catch { /* measured as is */ }
  const staging = memoryStaging(t);
  const rounds = [];
  for (let i = 0; i < ROUNDS; i++) {
    const result = await round(staging);
    rounds.push(result);
    t.diagnostic(`round ${i + 1}: flush ${result.flush.took.toFixed(0)} ms with a longest gap of ` +
      `${result.flush.gap.toFixed(1)} ms, removal ${result.removal.took.toFixed(0)} ms with ${result.removal.gap.toFixed(1)} ms`);
    if (result.flush.gap < LONGEST_GAP_MS && result.removal.gap < LONGEST_GAP_MS) break;
  }
  const best = rounds.find((r) => r.flush.gap < LONGEST_GAP_MS && r.removal.gap < LONGEST_GAP_MS);
  assert.ok(best, `the event loop stood still for ${LONGEST_GAP_MS} ms or more in every round: ` +
    rounds.map((r) => `${r.flush.gap.toFixed(1)}/${r.removal.gap.toFixed(1)} ms`).join(', '));
  // Work shorter than the bound could not show a stall at all.
  assert.ok(best.flush.took + best.removal.took > LONGEST_GAP_MS,
    `the walks took only ${(best.flush.took + best.removal.took).toFixed(1)} ms`);
});

// What the worker must refuse, with the tree left as it was.
const REFUSALS = [
  {
    name: 'the staging directory was replaced after the main thread opened it',
    code: 'ERR_UPDATE_STAGING_MOVED',
    act: (staging) => {
      fs.renameSync(staging, `${staging}.old`);
      fs.mkdirSync(staging, { mode: 0o700 });
      fs.mkdirSync(path.join(staging, 'Corvantis.app'), { mode: 0o700 });
      fs.writeFileSync(path.join(staging, 'Corvantis.app', 'keep'), 'keep');
    },
  },
  {
    name: 'the tree was replaced by another directory',
    code: undefined,
    act: (staging) => {
      fs.renameSync(path.join(staging, 'Corvantis.app'), path.join(staging, 'elsewhere'));
      fs.mkdirSync(path.join(staging, 'Corvantis.app'), { mode: 0o700 });
      fs.writeFileSync(path.join(staging, 'Corvantis.app', 'keep'), 'keep');
    },
  },
];

test('the worker acts only on what the main thread inspected', async (t) => {
  for (const row of REFUSALS) {
    for (const [operation, call] of [['flush', syncTree], ['removal', removeTree]]) {
      await t.test(`${operation}: ${row.name}`, async (t) => {
        const staging = privateStaging(t);
        fs.mkdirSync(path.join(staging, 'Corvantis.app'), { mode: 0o700 });
        fs.writeFileSync(path.join(staging, 'Corvantis.app', 'original'), 'original');
        const handle = sysbridge.openMacUpdateDirectory(staging, true);
        t.after(() => sysbridge.closeMacUpdateDirectory(handle));
        const identity = sysbridge.inspectMacUpdateDirectory(handle, 'Corvantis.app');
        row.act(staging);
        await assert.rejects(call(sysbridgePath, handle, 'Corvantis.app', identity), (error) => {
          assert.equal(error.code, row.code, error.message);
          return true;
        });
        assert.deepEqual(fs.readdirSync(path.join(staging, 'Corvantis.app')), ['keep']);
      });
    }
  }
});

test('the tree worker can be closed, and the next call starts another', async (t) => {
  const staging = privateStaging(t);
  fs.mkdirSync(path.join(staging, 'Corvantis.app'), { mode: 0o700 });
  fs.writeFileSync(path.join(staging, 'Corvantis.app', 'file'), 'x');
  const handle = sysbridge.openMacUpdateDirectory(staging, true);
  t.after(() => sysbridge.closeMacUpdateDirectory(handle));
  const identity = sysbridge.inspectMacUpdateDirectory(handle, 'Corvantis.app');
  await syncTree(sysbridgePath, handle, 'Corvantis.app', identity);
  const threads = () => Number(/^Threads:\s+(\d+)$/m.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]);
  const before = threads();
  await closeTreeWorkers();
  assert.ok(threads() < before, `the worker's thread ended (${before} before, ${threads()} after)`);
  await removeTree(sysbridgePath, handle, 'Corvantis.app', identity);
  assert.deepEqual(fs.readdirSync(staging), []);
  await closeTreeWorkers();
});
