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
const { spawn, spawnSync } = require('node:child_process');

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

// --- the old tree removed in parts over the pool ------------------------

const { splitTree, removeParts, removeTreeInParts } = require('../tree.js');
const { buildTree, snapshot, watchTree } = require('../../packages/daemon-management/test/update_helpers.js');

const SETS = 24;

// An installed bundle as it stands after the swap: directories open to the
// group and others, many resource folders, and links out of the tree.
function installedLayout(outside) {
  const resources = { 'app.txt': 'app', 'outside-dir': { link: outside }, 'outside-file': { link: path.join(outside, 'target.txt') } };
  for (let set = 0; set < SETS; set++) {
    const files = {};
    for (let i = 0; i < 40; i++) files[`item${i}.dat`] = `${set}/${i}\n`;
    resources[`set${set}`] = files;
  }
  return {
    Contents: {
      'Info.plist': '<plist/>',
      MacOS: { Corvantis: 'binary', helper: { link: outside } },
      Frameworks: { 'Core.framework': { Versions: { A: { Core: 'lib' }, Current: { link: 'A' } } } },
      Resources: resources,
    },
  };
}

function openToOthers(dir) {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    if (entry.isDirectory()) openToOthers(path.join(dir, entry.name));
    else if (entry.isFile()) fs.chmodSync(path.join(dir, entry.name), 0o644);
  }
  fs.chmodSync(dir, 0o755);
}

// dir/outside (with a file and a folder) and dir/Staging/Corvantis.app.
function oldTree(dir) {
  const outside = path.join(dir, 'outside');
  buildTree(outside, { 'target.txt': 'must stay', inner: { 'deep.txt': 'also stays' } });
  const staging = path.join(dir, 'Staging');
  fs.mkdirSync(staging, { mode: 0o700 });
  const top = path.join(staging, 'Corvantis.app');
  buildTree(top, installedLayout(outside));
  openToOthers(top);
  const handle = sysbridge.openMacUpdateDirectory(staging, true);
  return { outside, staging, top, handle, identity: sysbridge.inspectMacUpdateDirectory(handle, 'Corvantis.app') };
}

// Names, types and contents beneath dir, without identities or times: two
// trees built alike in two directories and treated alike list the same.
function listing(dir) {
  const out = [];
  const walk = (at, rel) => {
    for (const entry of fs.readdirSync(at, { withFileTypes: true }).sort((a, b) => a.name.localeCompare(b.name))) {
      const where = path.join(at, entry.name);
      const name = `${rel}${entry.name}`;
      if (entry.isSymbolicLink()) out.push(`${name} -> ${fs.readlinkSync(where).split(dir).join('<dir>')}`);
      else if (entry.isDirectory()) {
        out.push(`${name}/`);
        walk(where, `${name}/`);
      } else out.push(`${name}: ${fs.readFileSync(where, 'utf8')}`);
    }
  };
  walk(dir, '');
  return out;
}

test('the old tree goes in parts over the pool and then whole, and nothing outside is touched', async (t) => {
  const tree = oldTree(scratch(t));
  t.after(() => sysbridge.closeMacUpdateDirectory(tree.handle));
  const before = snapshot(tree.outside);
  const parts = splitTree(sysbridge, tree.handle, 'Corvantis.app', tree.identity);
  assert.ok(parts.length >= SETS, `the tree was split into ${parts.length} parts`);
  for (const part of parts) {
    assert.ok(part.path.startsWith(`${tree.top}/`), `${part.path} lies in the tree`);
    assert.equal(fs.lstatSync(part.path).isDirectory(), true, `${part.path} is a directory, not a link`);
  }
  const watcher = watchTree(tree.outside);
  await watcher.ready;
  let events;
  let outcome;
  try {
    outcome = await removeParts(sysbridgePath, parts);
    assert.deepEqual(outcome.refused.map((error) => error.message), []);
    assert.equal(outcome.removed, parts.length);
    for (const part of parts) assert.equal(fs.existsSync(part.path), false, `${part.path} was removed`);
    await removeTree(sysbridgePath, tree.handle, 'Corvantis.app', tree.identity);
  } finally {
    events = await watcher.stop();
  }
  assert.deepEqual(events, [], 'nothing outside was even opened');
  assert.deepEqual(fs.readdirSync(tree.staging), []);
  assert.deepEqual(snapshot(tree.outside), before);
});

// What may happen to the tree between the split and the removal of its
// parts. `left` names what the parts' removal must not have removed (the
// directory standing there then); whatever happens, the whole removal that
// follows must end exactly as the whole removal alone ends on the same
// change.
const BETWEEN = [
  {
    name: 'a part swapped for another directory of its name',
    act: ({ staging, top }) => {
      fs.renameSync(path.join(top, 'Contents/Resources/set3'), path.join(staging, 'elsewhere'));
      buildTree(path.join(top, 'Contents/Resources/set3'), { keep: 'keep' });
    },
    left: ['Contents/Resources/set3/keep'],
  },
  {
    name: 'a part renamed out of the tree',
    act: ({ staging, top }) => fs.renameSync(path.join(top, 'Contents/Resources/set5'), path.join(staging, 'elsewhere')),
    left: ['../elsewhere/item0.dat'],
  },
  {
    // The parts beneath Resources are then reached through the link.
    name: 'a directory above the parts renamed out of the tree and a link to it left in its place',
    act: ({ staging, top }) => {
      fs.renameSync(path.join(top, 'Contents'), path.join(staging, 'elsewhere'));
      fs.symlinkSync(path.join(staging, 'elsewhere'), path.join(top, 'Contents'));
    },
    left: ['../elsewhere/Resources/set0/item0.dat', '../elsewhere/Resources/set23/item39.dat'],
    refused: 'ERR_UPDATE_STAGING_MOVED',
  },
  {
    name: 'the parts\' parent replaced by a new directory that holds its parts',
    act: ({ staging, top }) => {
      const resources = path.join(top, 'Contents/Resources');
      fs.renameSync(resources, path.join(staging, 'elsewhere'));
      fs.mkdirSync(resources, { mode: 0o700 });
      for (let set = 0; set < SETS; set++) fs.renameSync(path.join(staging, 'elsewhere', `set${set}`), path.join(resources, `set${set}`));
    },
    left: ['Contents/Resources/set0/item0.dat', 'Contents/Resources/set23/item39.dat'],
    refused: 'ERR_UPDATE_STAGING_MOVED',
  },
];

async function settle(promise) {
  try {
    await promise;
    return 'resolved';
  } catch (error) {
    return `rejected: ${error.message}`;
  }
}

test('a change between the split and the removal of the parts ends as the whole removal alone ends', async (t) => {
  for (const row of BETWEEN) {
    await t.test(row.name, async (t) => {
      const aloneDir = scratch(t);
      const splitDir = scratch(t);
      const alone = oldTree(aloneDir);
      const split = oldTree(splitDir);
      t.after(() => {
        sysbridge.closeMacUpdateDirectory(alone.handle);
        sysbridge.closeMacUpdateDirectory(split.handle);
      });
      row.act(alone);
      const aloneEnds = await settle(removeTree(sysbridgePath, alone.handle, 'Corvantis.app', alone.identity));

      const parts = splitTree(sysbridge, split.handle, 'Corvantis.app', split.identity);
      row.act(split);
      const outcome = await removeParts(sysbridgePath, parts);
      for (const rel of row.left) assert.ok(fs.existsSync(path.join(split.top, rel)), `the parts' removal left ${rel}`);
      if (row.refused) {
        const coded = outcome.refused.filter((error) => error.code === row.refused);
        assert.ok(coded.length >= SETS, `${coded.length} parts refused with ${row.refused}: ` +
          outcome.refused.map((error) => error.message).join('; '));
      } else {
        assert.ok(outcome.refused.length > 0, 'the changed part was refused');
      }
      const splitEnds = await settle(removeTree(sysbridgePath, split.handle, 'Corvantis.app', split.identity));

      assert.equal(splitEnds, aloneEnds);
      assert.deepEqual(listing(splitDir), listing(aloneDir));
    });
  }
});

test('tree workers that end in the middle of the parts leave the rest to the whole removal', async (t) => {
  const tree = oldTree(scratch(t));
  t.after(() => sysbridge.closeMacUpdateDirectory(tree.handle));
  const resources = path.join(tree.top, 'Contents/Resources');
  let closing = null;
  const watcher = fs.watch(resources, (event, name) => {
    if (closing === null && event === 'rename' && /^set\d+$/.test(name || '')) closing = closeTreeWorkers();
  });
  t.after(() => watcher.close());
  const outcome = await removeTreeInParts(sysbridge, sysbridgePath, tree.handle, 'Corvantis.app', tree.identity);
  assert.notEqual(closing, null, 'a part was removed');
  await closing;
  assert.ok(outcome.refused.length > 0, 'the workers ended before the last part');
  for (const error of outcome.refused) assert.match(error.message, /the tree worker ended/);
  assert.deepEqual(fs.readdirSync(tree.staging), []);
  assert.equal(fs.readFileSync(path.join(tree.outside, 'target.txt'), 'utf8'), 'must stay');
  await closeTreeWorkers();
});

test('tree workers started ahead and never asked let the host process end', () => {
  const script = `const tree = require(${JSON.stringify(require.resolve('../tree.js'))});
tree.startTreeWorkers(${JSON.stringify(sysbridgePath)});`;
  // The bound only ends a process that would otherwise never end.
  const child = spawnSync(process.execPath, ['-e', script], { timeout: 60000, encoding: 'utf8' });
  assert.equal(child.signal, null, `the process had to be killed: ${child.stderr}`);
  assert.equal(child.status, 0, child.stderr);
});

// Three levels of four directories with files, listed for the attacker.
function attackedTree() {
  const directories = [];
  const fill = (prefix, level) => {
    const node = { f0: `file ${prefix}0`, f1: `file ${prefix}1` };
    if (level === 3) return node;
    for (let i = 0; i < 4; i++) {
      directories.push(`${prefix}d${i}`);
      node[`d${i}`] = fill(`${prefix}d${i}/`, level + 1);
    }
    return node;
  };
  return { layout: fill('', 0), directories };
}

function lineReader(stream) {
  const iterator = require('node:readline').createInterface({ input: stream })[Symbol.asyncIterator]();
  return async () => (await iterator.next()).value;
}

// The links the attacker plants lead to a copy of the tree under the same
// names: a part reached by its path through such a link, and not refused
// for it, would empty the copy.
test('the parts of a tree under attack are removed or refused, and its copy outside stays whole', async (t) => {
  const dir = scratch(t);
  const { layout, directories } = attackedTree();
  const outside = path.join(dir, 'outside');
  buildTree(outside, layout);
  const before = snapshot(outside);
  const staging = path.join(dir, 'Staging');
  fs.mkdirSync(staging, { mode: 0o700 });
  const handle = sysbridge.openMacUpdateDirectory(staging, true);
  t.after(() => sysbridge.closeMacUpdateDirectory(handle));
  const top = path.join(staging, 'Corvantis.app');
  const seed = Number(process.env.CORVANTIS_ATTACK_SEED || Math.floor(Math.random() * 2 ** 32));
  t.diagnostic(`seed ${seed} (CORVANTIS_ATTACK_SEED repeats it)`);
  const attacker = spawn('python3', [path.join(__dirname, '../../packages/daemon-management/test/update_attack.py'),
    String(seed), top, outside, ...directories], { stdio: ['pipe', 'pipe', 'inherit'] });
  const next = lineReader(attacker.stdout);
  assert.equal(await next(), 'ready');
  const outcome = { removed: 0, threw: 0, refused: 0 };
  try {
    for (let round = 0; round < 48; round++) {
      buildTree(path.join(staging, 'build'), layout);
      openToOthers(path.join(staging, 'build'));
      fs.renameSync(path.join(staging, 'build'), top);
      const identity = sysbridge.inspectMacUpdateDirectory(handle, 'Corvantis.app');
      const parts = splitTree(sysbridge, handle, 'Corvantis.app', identity);
      attacker.stdin.write(`${2 + (round % 3)}\n`);
      assert.equal(await next(), 'go');
      try {
        const split = await removeParts(sysbridgePath, parts);
        outcome.refused += split.refused.length;
        await removeTree(sysbridgePath, handle, 'Corvantis.app', identity);
        outcome.removed++;
        assert.equal(fs.existsSync(top), false, 'a removal that resolved leaves nothing');
      } catch {
        outcome.threw++;
      }
      assert.equal(await next(), 'done');
      if (fs.existsSync(top)) fs.renameSync(top, path.join(staging, `failed-${round}`));
    }
  } finally {
    attacker.stdin.end();
    await next();
  }
  t.diagnostic(`removed ${outcome.removed}, threw ${outcome.threw}, parts refused ${outcome.refused}`);
  assert.deepEqual(snapshot(outside), before, 'nothing outside the tree changed');
  assert.ok(outcome.removed > 0, 'some removals succeeded');
});
