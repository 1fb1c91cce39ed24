'use strict';
// Flushing and removing whole trees: links are never followed, entries that
// have no place in a bundle or belong to others stop the flush, the depth,
// name and byte budgets hold exactly at their edges, and a process that
// swaps subdirectories for links to elsewhere while the walk runs never
// makes it touch anything outside the tree.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const readline = require('node:readline');
const { once } = require('node:events');
const { NOBODY } = require('../../../scripts/lib/other-user.js');
const {
  sysbridge: s, FAILURE, fails, inScratch, privateDirectory, buildTree, sparseFile, nestedChain,
  snapshot, exists, watchTree, mountTmpfs, generator,
} = require('./update_helpers.js');

const GiB = 1024 ** 3;

// A small bundle-like tree with links inside and out.
function bundle(outside) {
  return {
    Contents: {
      'Info.plist': '<plist/>',
      MacOS: { Corvantis: 'binary' },
      Frameworks: {
        'Core.framework': {
          Versions: { A: { Core: 'lib', Resources: { 'a.txt': 'a' } }, Current: { link: 'A' } },
          Core: { link: 'Versions/Current/Core' },
        },
      },
      Resources: { 'outside-file': { link: path.join(outside, 'target.txt') }, 'outside-dir': { link: outside } },
    },
  };
}

function outsideDirectory(dir) {
  const outside = path.join(dir, 'outside');
  buildTree(outside, { 'target.txt': 'must stay', inner: { 'deep.txt': 'also stays' } });
  return outside;
}

test('a tree with links is flushed and removed; link targets stay untouched', inScratch(async (dir) => {
  const outside = outsideDirectory(dir);
  const handle = privateDirectory(path.join(dir, 'staging'));
  buildTree(path.join(dir, 'staging', 'Corvantis.app'), bundle(outside));
  const identity = s.inspectMacUpdateDirectory(handle, 'Corvantis.app');
  const before = snapshot(outside);
  const inside = snapshot(path.join(dir, 'staging', 'Corvantis.app'));

  const watcher = watchTree(outside);
  await watcher.ready;
  let events;
  try {
    assert.equal(s.syncMacUpdateTree(handle, 'Corvantis.app', identity), undefined);
    assert.deepEqual(snapshot(path.join(dir, 'staging', 'Corvantis.app')), inside, 'the flush changes nothing');
    assert.equal(s.removeMacUpdateTree(handle, 'Corvantis.app', identity), undefined);
  } finally {
    events = await watcher.stop();
  }
  assert.deepEqual(events, [], 'nothing outside was even opened');

  assert.equal(exists(path.join(dir, 'staging', 'Corvantis.app')), false);
  assert.deepEqual(fs.readdirSync(path.join(dir, 'staging')), []);
  assert.deepEqual(snapshot(outside), before);
  // An empty top directory is a tree too.
  fs.mkdirSync(path.join(dir, 'staging', 'empty'), { mode: 0o700 });
  const empty = s.inspectMacUpdateDirectory(handle, 'empty');
  s.syncMacUpdateTree(handle, 'empty', empty);
  s.removeMacUpdateTree(handle, 'empty', empty);
  assert.equal(exists(path.join(dir, 'staging', 'empty')), false);
}));

// Entries that stop the flush, and that the removal still removes.
const FLUSH_REFUSED = [
  ['a named pipe', (top) => spawnSync('mkfifo', [path.join(top, 'Contents', 'pipe')])],
  ['a socket', (top) => spawnSync('python3', ['-c',
    'import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])', path.join(top, 'Contents', 'socket')])],
  ['a device node', (top) => spawnSync('mknod', [path.join(top, 'Contents', 'MacOS', 'null'), 'c', '1', '3'])],
  ['a file with a second hard link', (top) => fs.linkSync(path.join(top, 'Contents', 'Info.plist'),
    path.join(top, 'Contents', 'Resources', 'again.plist'))],
  ['a file owned by another user', (top) => fs.chownSync(path.join(top, 'Contents', 'MacOS', 'Corvantis'), NOBODY, NOBODY)],
  ['a directory owned by another user', (top) => fs.chownSync(path.join(top, 'Contents', 'Resources'), NOBODY, NOBODY)],
  ['a link owned by another user, and a file of mode 0644 beside it', (top) => {
    // The link is skipped, not judged; the mode of a file is not the flush's business.
    fs.lchownSync(path.join(top, 'Contents', 'Resources', 'outside-file'), NOBODY, NOBODY);
    fs.chmodSync(path.join(top, 'Contents', 'Info.plist'), 0o644);
  }, true],
  ['a top directory owned by another user', (top) => fs.chownSync(top, NOBODY, NOBODY)],
];

test('pipes, sockets, devices, hard links and other owners stop the flush, not the removal', inScratch((dir) => {
  const outside = outsideDirectory(dir);
  const before = snapshot(outside);
  const handle = privateDirectory(path.join(dir, 'staging'));
  for (const [label, spoil, flushes] of FLUSH_REFUSED) {
    const top = path.join(dir, 'staging', 'tree');
    buildTree(top, bundle(outside));
    const made = spoil(top);
    if (made && made.status !== undefined) assert.equal(made.status, 0, `${label}: ${made.stderr}`);
    const identity = s.inspectMacUpdateDirectory(handle, 'tree');
    if (flushes) s.syncMacUpdateTree(handle, 'tree', identity);
    else fails(() => s.syncMacUpdateTree(handle, 'tree', identity), `flush with ${label}`);
    s.removeMacUpdateTree(handle, 'tree', identity);
    assert.equal(exists(top), false, `removed with ${label}`);
  }
  assert.deepEqual(snapshot(outside), before);
}));

test('the tree top must be the directory the caller saw, beneath a private handle', inScratch((dir) => {
  const staging = path.join(dir, 'staging');
  const handle = privateDirectory(staging);
  buildTree(path.join(staging, 'tree'), { a: { b: 'file' } });
  buildTree(path.join(staging, 'other'), { c: 'file' });
  fs.symlinkSync(path.join(staging, 'tree'), path.join(staging, 'link'));
  fs.writeFileSync(path.join(staging, 'file'), 'x', { mode: 0o600 });
  const tree = s.inspectMacUpdateDirectory(handle, 'tree');
  const other = s.inspectMacUpdateDirectory(handle, 'other');
  const [device, inode] = tree.split(':');
  const cases = [
    ['another directory\'s identity', 'tree', other],
    ['a leading zero', 'tree', `0${tree}`],
    ['a sign', 'tree', `+${tree}`],
    ['a blank', 'tree', `${tree} `],
    ['inode and device swapped', 'tree', `${inode}:${device}`],
    ['a link to the tree, with the tree\'s identity', 'link', tree],
    ['a regular file', 'file', tree],
    ['an absent name', 'absent', tree],
    ['the leaf ".."', '..', tree],
    ['a leaf with a slash', 'tree/a', tree],
    ['an empty identity', 'tree', ''],
    ['an identity of 64 bytes', 'tree', tree.padStart(64, '0')],
  ];
  const before = snapshot(staging);
  for (const [label, name, identity] of cases) {
    fails(() => s.syncMacUpdateTree(handle, name, identity), `flush: ${label}`);
    fails(() => s.removeMacUpdateTree(handle, name, identity), `removal: ${label}`);
  }
  assert.deepEqual(snapshot(staging), before, 'nothing was removed');

  fs.chmodSync(staging, 0o750);
  const plain = s.openMacUpdateDirectory(staging, false);
  fails(() => s.syncMacUpdateTree(plain, 'tree', tree), 'flush beneath a plain handle');
  fails(() => s.removeMacUpdateTree(plain, 'tree', tree), 'removal beneath a plain handle');
  fails(() => s.syncMacUpdateTree(handle, 'tree', tree), 'flush once the handle is no longer private');
  fs.chmodSync(staging, 0o700);
  s.removeMacUpdateTree(handle, 'tree', tree);
  assert.equal(exists(path.join(staging, 'tree')), false);
}));

test('directories nest down to 64 levels below the top, not 65', inScratch((dir) => {
  const staging = path.join(dir, 'staging');
  const handle = privateDirectory(staging);
  // A file in the deepest allowed directory is fine.
  const deepest = nestedChain(path.join(staging, 'deep64'), 64);
  fs.writeFileSync(path.join(deepest, 'file'), 'bottom', { mode: 0o600 });
  nestedChain(path.join(staging, 'deep65'), 65);
  const ok = s.inspectMacUpdateDirectory(handle, 'deep64');
  const tooDeep = s.inspectMacUpdateDirectory(handle, 'deep65');

  s.syncMacUpdateTree(handle, 'deep64', ok);
  const before = snapshot(path.join(staging, 'deep65'));
  fails(() => s.syncMacUpdateTree(handle, 'deep65', tooDeep), 'flush of 65 levels');
  fails(() => s.removeMacUpdateTree(handle, 'deep65', tooDeep), 'removal of 65 levels');
  assert.deepEqual(snapshot(path.join(staging, 'deep65')), before, 'the too deep chain stays whole');
  s.removeMacUpdateTree(handle, 'deep64', ok);
  assert.deepEqual(fs.readdirSync(staging), ['deep65']);
}));

// Names at two levels, so that the budget is seen to count across levels:
// the top holds "sub" and `top` links, "sub" holds `below` links.
function manyNames(where, top, below) {
  fs.mkdirSync(where, { mode: 0o700 });
  fs.mkdirSync(path.join(where, 'sub'), { mode: 0o700 });
  for (let i = 0; i < top; i++) fs.symlinkSync('x', path.join(where, `l${i}`));
  for (let i = 0; i < below; i++) fs.symlinkSync('x', path.join(where, 'sub', `l${i}`));
}

test('a tree holds up to 65536 names, counted over all levels', inScratch((dir) => {
  const staging = path.join(dir, 'staging');
  const handle = privateDirectory(staging);
  manyNames(path.join(staging, 'tree'), 32767, 32769);
  const identity = s.inspectMacUpdateDirectory(handle, 'tree');
  fails(() => s.syncMacUpdateTree(handle, 'tree', identity), 'flush of 65537 names');
  fails(() => s.removeMacUpdateTree(handle, 'tree', identity), 'removal of 65537 names');
  // The removal stopped at the name over budget; the top kept its identity,
  // so the host repeats the call as it is and the rest goes.
  assert.equal(s.inspectMacUpdateDirectory(handle, 'tree'), identity);
  s.removeMacUpdateTree(handle, 'tree', identity);
  assert.deepEqual(fs.readdirSync(staging), []);

  manyNames(path.join(staging, 'tree'), 32767, 32768);
  const exact = s.inspectMacUpdateDirectory(handle, 'tree');
  s.syncMacUpdateTree(handle, 'tree', exact);
  s.removeMacUpdateTree(handle, 'tree', exact);
  assert.deepEqual(fs.readdirSync(staging), []);
}));

test('the flush takes up to 8 GiB of regular files, the removal any size', inScratch((dir) => {
  const staging = path.join(dir, 'staging');
  const handle = privateDirectory(staging);
  // Directories and links have sizes of their own; only regular files count.
  const cases = [
    ['one file of 8 GiB', { big: 8 * GiB }, true],
    ['one file of 8 GiB and one byte', { big: 8 * GiB + 1 }, false],
    ['two files of 4 GiB in two directories', { a: { f: 4 * GiB }, b: { f: 4 * GiB } }, true],
    ['two files of 4 GiB and one byte more', { a: { f: 4 * GiB }, b: { f: 4 * GiB, g: 1 } }, false],
    ['8 GiB over three files with links beside them', {
      a: { f: 4 * GiB, l: { link: 'f' } }, b: { c: { f: 4 * GiB - 1 } }, g: 'x' }, true],
  ];
  for (const [label, layout, passes] of cases) {
    buildTree(path.join(staging, 'tree'), layout);
    const identity = s.inspectMacUpdateDirectory(handle, 'tree');
    if (passes) s.syncMacUpdateTree(handle, 'tree', identity);
    else fails(() => s.syncMacUpdateTree(handle, 'tree', identity), label);
    s.removeMacUpdateTree(handle, 'tree', identity);
    assert.equal(exists(path.join(staging, 'tree')), false, label);
  }
}));

test('an empty directory is removed only through the handle pinned on it', inScratch((dir) => {
  const parentPath = path.join(dir, 'parent');
  fs.mkdirSync(parentPath, { mode: 0o755 });
  const parent = s.openMacUpdateDirectory(parentPath, false);
  const child = privateDirectory(path.join(parentPath, 'child'));
  const other = privateDirectory(path.join(parentPath, 'other'));
  fs.symlinkSync(path.join(parentPath, 'child'), path.join(parentPath, 'link'));

  fails(() => s.removeEmptyMacUpdateDirectory(parent, 'other', child), 'a name of another directory');
  fails(() => s.removeEmptyMacUpdateDirectory(parent, 'link', child), 'a link to the pinned directory');
  fails(() => s.removeEmptyMacUpdateDirectory(parent, 'absent', child), 'an absent name');
  fails(() => s.removeEmptyMacUpdateDirectory(parent, 'child', parent), 'a plain child handle');
  fails(() => s.removeEmptyMacUpdateDirectory({}, 'child', child), 'a plain object as parent');

  for (const name of ['entry', '.hidden']) {
    fs.writeFileSync(path.join(parentPath, 'child', name), '');
    assert.equal(s.removeEmptyMacUpdateDirectory(parent, 'child', child), false, `with ${name}`);
    fs.unlinkSync(path.join(parentPath, 'child', name));
  }
  fs.mkdirSync(path.join(parentPath, 'child', 'sub'));
  assert.equal(s.removeEmptyMacUpdateDirectory(parent, 'child', child), false, 'with an empty subdirectory');
  fs.rmdirSync(path.join(parentPath, 'child', 'sub'));

  assert.equal(s.removeEmptyMacUpdateDirectory(parent, 'child', child), true);
  assert.equal(exists(path.join(parentPath, 'child')), false);
  fails(() => s.syncMacUpdateDirectory(child), 'the child handle is unusable afterwards');
  fails(() => s.removeEmptyMacUpdateDirectory(parent, 'child', child), 'a second removal');
  s.closeMacUpdateDirectory(child);
  s.closeMacUpdateDirectory(other);
  fails(() => s.removeEmptyMacUpdateDirectory(parent, 'other', other), 'a closed child handle');
  assert.equal(exists(path.join(parentPath, 'other')), true);
}));

// Mounts that the walkers must not cross, each on a mount point inside the
// test's own scratch directory. `at` is the mount point relative to the
// tree's top ('' is the top itself); `source` is a tmpfs or a directory
// beside the tree on the same file system.
const MOUNTS = [
  { name: 'a tmpfs inside the tree', at: 'Contents/Mounted', source: 'tmpfs' },
  { name: 'a bind mount of a directory of the same file system', at: 'Contents/Bound', source: 'beside' },
  { name: 'a tmpfs on the top directory', at: '', source: 'tmpfs' },
];

function mount(args) {
  const result = spawnSync('mount', args, { encoding: 'utf8' });
  assert.equal(result.status, 0, `mount ${args.join(' ')}: ${result.stderr}`);
}

test('the walkers refuse a directory that is a mount point, before touching anything beneath it', inScratch(async (dir, t) => {
  const outside = outsideDirectory(dir);
  for (const [index, row] of MOUNTS.entries()) {
    await t.test(row.name, () => {
      const staging = path.join(dir, `staging-${index}`);
      const handle = privateDirectory(staging);
      const top = path.join(staging, 'tree');
      buildTree(top, { Contents: { 'Info.plist': 'x', Resources: { 'a.txt': 'a', deep: { 'b.txt': 'b' } } } });
      const point = path.join(top, row.at);
      fs.mkdirSync(point, { recursive: true, mode: 0o700 });
      let source = null;
      if (row.source === 'tmpfs') {
        mount(['-t', 'tmpfs', '-o', 'mode=0700,size=1m', 'tmpfs', point]);
      } else {
        source = path.join(dir, `beside-${index}`);
        buildTree(source, { 'kept.txt': 'kept', inner: { 'deep.txt': 'deep' } });
        mount(['--bind', source, point]);
      }
      try {
        if (row.source === 'tmpfs') {
          fs.writeFileSync(path.join(point, 'kept.txt'), 'kept', { mode: 0o600 });
          fs.mkdirSync(path.join(point, 'inner'), { mode: 0o700 });
          fs.writeFileSync(path.join(point, 'inner', 'deep.txt'), 'deep', { mode: 0o600 });
        }
        const mounted = snapshot(point);
        const identity = s.inspectMacUpdateDirectory(handle, 'tree');
        fails(() => s.syncMacUpdateTree(handle, 'tree', identity), 'flush');
        fails(() => s.removeMacUpdateTree(handle, 'tree', identity), 'removal');
        assert.deepEqual(snapshot(point), mounted, 'nothing beneath the mount point changed');
        if (source) assert.deepEqual(fs.readdirSync(source).sort(), ['inner', 'kept.txt']);
      } finally {
        spawnSync('umount', [point]);
      }
      // Once the mount is gone the same tree goes as usual.
      const identity = s.inspectMacUpdateDirectory(handle, 'tree');
      s.removeMacUpdateTree(handle, 'tree', identity);
      assert.equal(exists(top), false);
    });
  }
  assert.equal(fs.readdirSync(outside).length, 2);
}));

// Wide trees, each with one fault in a single branch: the fault must fail
// the whole call wherever the branch lies in the walk, keep the top (so the
// call can be repeated) and leave the branch's own rule intact.
function wideTree(levels = 3, fanout = 6) {
  const node = { f0: 'a', f1: 'b', f2: 'c', f3: 'd' };
  if (levels > 0) for (let i = 0; i < fanout; i++) node[`d${i}`] = wideTree(levels - 1, fanout);
  return node;
}

// Sixteen directories of links; `extra` more names at the top.
function namesInSixteen(top, extra) {
  buildTree(top, {});
  for (let d = 0; d < 16; d++) {
    fs.mkdirSync(path.join(top, `d${d}`), { mode: 0o700 });
    for (let i = 0; i < 4095; i++) fs.symlinkSync('x', path.join(top, `d${d}`, `l${i}`));
  }
  for (let i = 0; i < extra; i++) fs.symlinkSync('x', path.join(top, `extra${i}`));
}

const WIDE_FAULTS = [
  { name: 'nothing wrong', build: (top) => buildTree(top, wideTree()), removes: true },
  { name: 'exactly 65536 names over sixteen directories', build: (top) => namesInSixteen(top, 0), removes: true },
  {
    name: 'one name more than 65536 over sixteen directories',
    build: (top) => namesInSixteen(top, 1),
    // The name budget is the call's, not each directory's: the call stops,
    // and the next one removes what is left.
    after: (handle, identity) => s.removeMacUpdateTree(handle, 'tree', identity),
  },
  {
    name: 'one branch nested 65 levels below the top',
    build: (top) => {
      buildTree(top, wideTree());
      nestedChain(path.join(top, 'd5', 'd5', 'deep'), 62);
    },
    kept: 'd5/d5/deep',
  },
  {
    name: 'a tmpfs mounted on one branch',
    build: (top) => {
      buildTree(top, wideTree());
      const point = path.join(top, 'd2', 'd4');
      mount(['-t', 'tmpfs', '-o', 'mode=0700,size=1m', 'tmpfs', point]);
      fs.writeFileSync(path.join(point, 'kept.txt'), 'kept', { mode: 0o600 });
      fs.mkdirSync(path.join(point, 'inner'), { mode: 0o700 });
      fs.writeFileSync(path.join(point, 'inner', 'deep.txt'), 'deep', { mode: 0o600 });
    },
    kept: 'd2/d4',
    after: (handle, identity, top) => spawnSync('umount', [path.join(top, 'd2', 'd4')]),
  },
];

test('a fault in one branch of a wide tree fails the removal wherever it was walked', inScratch(async (dir, t) => {
  const staging = path.join(dir, 'staging');
  const handle = privateDirectory(staging);
  const top = path.join(staging, 'tree');
  for (const row of WIDE_FAULTS) {
    await t.test(row.name, () => {
      row.build(top);
      const identity = s.inspectMacUpdateDirectory(handle, 'tree');
      const kept = row.kept ? snapshot(path.join(top, row.kept)) : null;
      try {
        if (row.removes) s.removeMacUpdateTree(handle, 'tree', identity);
        else fails(() => s.removeMacUpdateTree(handle, 'tree', identity), row.name);
        if (row.removes) return;
        assert.equal(s.inspectMacUpdateDirectory(handle, 'tree'), identity, 'the top stays for another call');
        if (kept) assert.deepEqual(snapshot(path.join(top, row.kept)), kept, `${row.kept} stays whole`);
      } finally {
        if (row.after) row.after(handle, identity, top);
        fs.rmSync(top, { recursive: true, force: true });
      }
    });
  }
  assert.deepEqual(fs.readdirSync(staging), []);
}));

// The attacked tree: four levels of directories with files, listed for the
// attacker relative to the tree's top.
function attackedLayout() {
  const tree = {};
  const directories = [];
  const fill = (node, prefix, level) => {
    for (let i = 0; i < 3; i++) node[`f${i}`] = `file ${prefix}${i}`;
    if (level === 4) return;
    for (let i = 0; i < 4; i++) {
      const name = `d${i}`;
      node[name] = {};
      directories.push(`${prefix}${name}`);
      fill(node[name], `${prefix}${name}/`, level + 1);
    }
  };
  fill(tree, '', 1);
  return { layout: () => tree, directories };
}

function startAttacker(top, outside, directories, seed) {
  const child = spawn('python3', [path.join(__dirname, 'update_attack.py'), String(seed), top, outside, ...directories],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  const next = lines(child.stdout);
  const ready = new Promise((resolve, reject) => {
    child.once('error', reject);
    next().then((line) => (line === 'ready' ? resolve() : reject(new Error(`attacker said ${line}`))));
  });
  // Starts a burst of steps: `started` settles once the attacker is at
  // work, `finished` once its steps are done.
  const burst = (steps) => {
    child.stdin.write(`${steps}\n`);
    const started = next().then((line) => assert.equal(line, 'go'));
    const finished = started.then(next).then((line) => assert.equal(line, 'done'));
    return { started, finished };
  };
  const stop = async () => {
    const exited = once(child, 'close');
    child.stdin.end();
    const total = Number(await next());
    await exited;
    return total;
  };
  return { ready, burst, stop };
}

function lines(stream) {
  const iterator = readline.createInterface({ input: stream })[Symbol.asyncIterator]();
  return async () => {
    const { value, done } = await iterator.next();
    return done ? null : value;
  };
}

// One attacked scenario: the outside directory (outsideDirectory's unless
// the attack brings its own) is snapshotted and watched, `attackers`
// processes attack the tree in bursts while `rounds` runs, and then nothing
// outside may have changed or even been opened.
async function underAttack(dir, t, { layout, directories, attackers, outside: makeOutside = outsideDirectory }, rounds) {
  const outside = makeOutside(dir);
  const staging = path.join(dir, 'staging');
  const handle = privateDirectory(staging);
  const before = snapshot(outside);
  const seed = Number(process.env.CORVANTIS_ATTACK_SEED || Math.floor(Math.random() * 2 ** 32));
  t.diagnostic(`seed ${seed} (CORVANTIS_ATTACK_SEED repeats it)`);
  const random = generator(seed);
  const watcher = watchTree(outside);
  await watcher.ready;
  const started = [];
  for (let i = 0; i < attackers; i++) {
    started.push(startAttacker(path.join(staging, 'tree'), outside, directories, seed + i));
  }
  const outcome = { done: 0, threw: 0 };
  // Each call runs once every attacker has started a burst of a random
  // size, and the next call only after the bursts are over.
  const attack = async (call) => {
    const steps = BURSTS[Math.floor(random() * BURSTS.length)];
    const bursts = started.map((attacker) => attacker.burst(steps));
    await Promise.all(bursts.map((burst) => burst.started));
    call();
    await Promise.all(bursts.map((burst) => burst.finished));
  };
  let events;
  try {
    await Promise.all(started.map((attacker) => attacker.ready));
    await rounds({ handle, staging, layout: layout(outside), outcome, attack });
  } finally {
    outcome.steps = (await Promise.all(started.map((attacker) => attacker.stop()))).reduce((a, b) => a + b, 0);
    events = await watcher.stop();
  }
  assert.deepEqual(events, [], 'nothing outside the tree was opened, changed or removed');
  assert.deepEqual(snapshot(outside), before);
  assert.ok(outcome.steps > 0, 'the attackers got to work');
  return outcome;
}

// Burst sizes, in attacker steps per call (a step is up to hundreds of
// renames): some calls meet no attack at all, others a storm that lasts
// the whole call.
const BURSTS = [0, 1, 1, 2, 4];

// Where the attack wants a fast file system, it runs on a tmpfs of its own:
// renames there take a fraction of the time they take on a journalled disk,
// so the attackers flip names often enough to land between a walker's look
// and its open.
async function onAttackFileSystem(dir, t, attack, body) {
  const unmount = attack.tmpfs ? mountTmpfs(path.join(dir, 'tmpfs')) : null;
  if (attack.tmpfs && !unmount) t.diagnostic('tmpfs could not be mounted here: the attack runs on the temporary directory');
  try {
    return await body(unmount ? path.join(dir, 'tmpfs') : dir);
  } finally {
    if (unmount) unmount();
  }
}

// Builds beside the attacked name, then moves the finished tree in, so the
// attackers only ever meet complete trees.
function placeTree(staging, layout) {
  buildTree(path.join(staging, 'build'), layout);
  fs.renameSync(path.join(staging, 'build'), path.join(staging, 'tree'));
}

// A copy of the four-level tree outside it, under the same names: a walker
// that reached a directory by a path of several names, instead of by its
// pinned parent, would follow a link the attackers planted on the way and
// land on the copy's directory of the same path.
function mirrorOutside(dir) {
  const outside = path.join(dir, 'outside');
  buildTree(outside, attackedLayout().layout());
  return outside;
}

// Three attacks: one attacker all over a four-level tree, and two attackers
// flipping one directory with a link planted beside it as fast as renames
// go, aimed at the microseconds between looking at a name and opening it.
// A removal meets the flipping pair once per tree (it unlinks the link), so
// that attack takes many small trees; a flush skips the link and meets it
// on every call. The third sets two attackers on the four-level tree, whose
// links lead to a copy of it with the same names: a walker that opened a
// directory by its path from the top, not from its parent's descriptor,
// would empty the copy.
const ATTACKS = [
  ['a four-level tree', { ...attackedLayout(), attackers: 1, removals: 40, flushes: 8 }],
  ['one directory flipped with a link', {
    layout: (outside) => ({ d: { a: 'x', b: { c: 'y' } }, 'd~': { link: outside }, f: 'z' }),
    directories: ['d'], attackers: 2, removals: 400, flushes: 12, tmpfs: true,
  }],
  ['a four-level tree whose links lead to a copy of it', {
    ...attackedLayout(), outside: mirrorOutside, attackers: 2, removals: 60, flushes: 4, tmpfs: true,
  }],
];

// Every removal either removed the whole tree or threw; a failed tree is
// moved out of the attackers' reach until the end of the test.
function removalRounds(attack) {
  return async ({ handle, staging, layout, outcome, attack: attacked }) => {
    for (let round = 0; round < attack.removals; round++) {
      placeTree(staging, layout);
      const identity = s.inspectMacUpdateDirectory(handle, 'tree');
      let removed = false;
      await attacked(() => {
        try {
          s.removeMacUpdateTree(handle, 'tree', identity);
          removed = true;
        } catch (error) {
          assert.equal(error.message, FAILURE);
        }
      });
      if (removed) {
        outcome.done++;
        assert.equal(exists(path.join(staging, 'tree')), false, 'a successful removal leaves nothing');
      } else {
        outcome.threw++;
        fs.renameSync(path.join(staging, 'tree'), path.join(staging, `failed-${round}`));
      }
    }
  };
}

// Five flushes of each tree, which may succeed or throw.
function flushRounds(attack) {
  return async ({ handle, staging, layout, outcome, attack: attacked }) => {
    for (let round = 0; round < attack.flushes; round++) {
      placeTree(staging, layout);
      const identity = s.inspectMacUpdateDirectory(handle, 'tree');
      for (let call = 0; call < 5; call++) {
        await attacked(() => {
          try {
            s.syncMacUpdateTree(handle, 'tree', identity);
            outcome.done++;
          } catch (error) {
            assert.equal(error.message, FAILURE);
            outcome.threw++;
          }
        });
      }
      fs.renameSync(path.join(staging, 'tree'), path.join(staging, `flushed-${round}`));
    }
  };
}

// A walker that always threw would pass "removed or threw" alone: some calls
// must succeed, and every one must have ended one way or the other.
for (const [label, attack] of ATTACKS) {
  test(`removal under attack on ${label} removes the whole tree or throws`, inScratch(async (dir, t) => {
    const outcome = await onAttackFileSystem(dir, t, attack,
      (base) => underAttack(base, t, attack, removalRounds(attack)));
    t.diagnostic(`removed ${outcome.done}, threw ${outcome.threw}, attacker steps ${outcome.steps}`);
    assert.equal(outcome.done + outcome.threw, attack.removals);
    assert.ok(outcome.done > 0, 'some removals succeeded');
  }));

  test(`the flush under attack on ${label} never opens anything outside the tree`, inScratch(async (dir, t) => {
    const outcome = await onAttackFileSystem(dir, t, attack,
      (base) => underAttack(base, t, attack, flushRounds(attack)));
    t.diagnostic(`flushed ${outcome.done}, threw ${outcome.threw}, attacker steps ${outcome.steps}`);
    assert.equal(outcome.done + outcome.threw, 5 * attack.flushes);
    assert.ok(outcome.done > 0, 'some flushes succeeded');
  }));
}
