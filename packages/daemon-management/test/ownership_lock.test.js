'use strict';
// Ownership lock: the message of every refusal, the private lock file of the
// real user, exclusion within a process and between processes, and a
// process whose real and effective users differ.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { spawn, spawnSync } = require('node:child_process');
const { once } = require('node:events');

const { sysbridgePath } = require('../../../scripts/lib/native.js');
const { NOBODY, runAsUser } = require('../../../scripts/lib/other-user.js');
const { inScratch } = require('../../../scripts/lib/scratch.js');

const bridge = require(sysbridgePath);

const EXPECTED_PATH = 'Expected an absolute private lock-file path';
const INVALID_PATH = 'Invalid lock-file path';
const PATH_WITH_NUL = 'Lock path cannot contain NUL';
const NOT_ABSOLUTE = 'Lock path must be absolute';
const CANNOT_OPEN = 'Cannot open private ownership lock';
const UNSAFE = 'Unsafe ownership lock file';
const INVALID_LOCK = 'Invalid ownership lock';

function failsWith(message) {
  return (error) => error instanceof Error && error.message === message && !('code' in error);
}

function inWorkspace(body) {
  return inScratch(body, { prefix: 'corvantis-lock-', mode: 0o755 });
}

function privateFile(file, { mode = 0o600, uid = 0 } = {}) {
  fs.writeFileSync(file, '');
  fs.chmodSync(file, mode);
  fs.chownSync(file, uid, uid);
  return file;
}

function reaped(t, child) {
  t.after(() => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  });
  return child;
}

async function firstLine(stream) {
  const iterator = readline.createInterface({ input: stream })[Symbol.asyncIterator]();
  return (await iterator.next()).value;
}

test('every refusal has its message', inWorkspace(async (dir, t) => {
  const missing = path.join(dir, 'missing.lock');
  fs.mkdirSync(path.join(dir, 'directory.lock'));
  fs.symlinkSync(missing, path.join(dir, 'dangling.lock'));
  fs.symlinkSync(privateFile(path.join(dir, 'target.lock')), path.join(dir, 'link.lock'));
  fs.linkSync(privateFile(path.join(dir, 'linked.lock')), path.join(dir, 'second-name.lock'));
  spawnSync('mkfifo', ['-m', '0600', path.join(dir, 'pipe.lock')]);
  const rows = [
    { name: 'no argument', args: [], message: EXPECTED_PATH },
    { name: 'two arguments', args: [missing, missing], message: EXPECTED_PATH },
    { name: 'an empty string', args: [''], message: INVALID_PATH },
    { name: 'a number', args: [5], message: INVALID_PATH },
    { name: 'null', args: [null], message: INVALID_PATH },
    { name: 'an object', args: [{}], message: INVALID_PATH },
    { name: 'a NUL inside an absolute path', args: [`${dir}/a\u0000b`], message: PATH_WITH_NUL },
    { name: 'a NUL inside a relative path', args: ['rel\u0000ative'], message: PATH_WITH_NUL },
    { name: 'a relative path', args: ['relative.lock'], message: NOT_ABSOLUTE },
    { name: 'a directory', args: [path.join(dir, 'directory.lock')], message: CANNOT_OPEN },
    { name: 'a dangling symbolic link', args: [path.join(dir, 'dangling.lock')], message: CANNOT_OPEN },
    { name: 'a symbolic link to a good lock file', args: [path.join(dir, 'link.lock')], message: CANNOT_OPEN },
    { name: 'a missing parent directory', args: [path.join(dir, 'nowhere', 'a.lock')], message: CANNOT_OPEN },
    { name: 'a path longer than the system takes', args: [`/${'a'.repeat(5000)}`], message: CANNOT_OPEN },
    { name: 'mode 0640', args: [privateFile(path.join(dir, '0640.lock'), { mode: 0o640 })], message: UNSAFE },
    { name: 'mode 0604', args: [privateFile(path.join(dir, '0604.lock'), { mode: 0o604 })], message: UNSAFE },
    { name: 'a second hard link', args: [path.join(dir, 'linked.lock')], message: UNSAFE },
    { name: 'another user\'s file', args: [privateFile(path.join(dir, 'other.lock'), { uid: NOBODY })], message: UNSAFE },
    // On Linux a read-write open of a named pipe does not wait for a peer.
    { name: 'a named pipe', args: [path.join(dir, 'pipe.lock')], message: UNSAFE },
  ];
  for (const row of rows) {
    await t.test(row.name, () => {
      assert.throws(() => bridge.acquireLock(...row.args), failsWith(row.message));
    });
  }
  assert.equal(fs.existsSync(missing), false);
  assert.equal(fs.statSync(path.join(dir, 'other.lock')).uid, NOBODY);
}));

test('a missing lock file is created private and stays', inWorkspace(async (dir, t) => {
  const file = path.join(dir, 'owner.lock');
  const saved = process.umask(0o027);
  let lock;
  try {
    lock = bridge.acquireLock(file);
  } finally {
    process.umask(saved);
  }
  assert.notEqual(lock, null);
  assert.deepEqual(Object.keys(lock), []);
  const status = fs.statSync(file);
  assert.equal(status.mode & 0o7777, 0o600);
  assert.equal(status.uid, 0);
  assert.equal(bridge.releaseLock(lock), undefined);
  assert.equal(bridge.releaseLock(lock), undefined);
  assert.equal(fs.statSync(file).ino, status.ino);
  const again = bridge.acquireLock(file);
  assert.notEqual(again, null);
  assert.equal(fs.statSync(file).ino, status.ino);
  bridge.releaseLock(again);
}));

test('one holder at a time', inWorkspace(async (dir, t) => {
  const file = path.join(dir, 'owner.lock');

  await t.test('in one process', () => {
    const first = bridge.acquireLock(file);
    assert.notEqual(first, null);
    assert.equal(bridge.acquireLock(file), null);
    bridge.releaseLock(first);
    const second = bridge.acquireLock(file);
    assert.notEqual(second, null);
    bridge.releaseLock(second);
  });

  await t.test('with another process', async () => {
    const holder = reaped(t, spawn(process.execPath, ['-e', `
      const lock = require(${JSON.stringify(sysbridgePath)}).acquireLock(${JSON.stringify(file)});
      process.stdout.write(lock === null ? 'busy\\n' : 'held\\n');
      process.stdin.on('data', () => process.exit(0));
    `], { stdio: ['pipe', 'pipe', 'inherit'] }));
    assert.equal(await firstLine(holder.stdout), 'held');
    assert.equal(bridge.acquireLock(file), null);
    const exited = once(holder, 'exit');
    holder.stdin.end('bye\n');
    await exited;
    const lock = bridge.acquireLock(file);
    assert.notEqual(lock, null);
    bridge.releaseLock(lock);
  });

  await t.test('a child started meanwhile does not inherit the lock', async () => {
    const lock = bridge.acquireLock(file);
    const child = reaped(t, spawn(process.execPath, ['-e', `
      process.stdout.write('started\\n');
      process.stdin.on('data', () => process.exit(0));
    `], { stdio: ['pipe', 'pipe', 'inherit'] }));
    assert.equal(await firstLine(child.stdout), 'started');
    bridge.releaseLock(lock);
    const again = bridge.acquireLock(file);
    assert.notEqual(again, null);
    bridge.releaseLock(again);
    const exited = once(child, 'exit');
    child.stdin.end('bye\n');
    await exited;
  });
}));

test('releaseLock takes only ownership lock handles', inWorkspace(async (dir, t) => {
  const lock = bridge.acquireLock(path.join(dir, 'owner.lock'));
  fs.mkdirSync(path.join(dir, 'Corvantis.app'));
  const lease = bridge.acquireMacUpdateLease(path.join(dir, 'Corvantis.app'), true);
  for (const args of [[], [lock, lock], [{}], [lease], [5], [null], [undefined]]) {
    assert.throws(() => bridge.releaseLock(...args), failsWith(INVALID_LOCK));
  }
  assert.equal(bridge.acquireLock(path.join(dir, 'owner.lock')), null);
  bridge.releaseLock(lock);
  bridge.releaseMacUpdateLease(lease);
}));

test('another user', inWorkspace(async (dir, t) => {
  const rootFile = privateFile(path.join(dir, 'root.lock'));
  const home = path.join(dir, 'home');
  fs.mkdirSync(home, { mode: 0o700 });
  fs.chownSync(home, NOBODY, NOBODY);
  const result = runAsUser(`
    const bridge = require(require('path').join(nativeDir, 'sysbridge.node'));
    const outcome = (file) => {
      try { return bridge.acquireLock(file) === null ? 'null' : 'handle'; } catch (error) { return error.message; }
    };
    console.log(JSON.stringify([outcome(${JSON.stringify(rootFile)}), outcome(${JSON.stringify(path.join(home, 'own.lock'))})]));
  `);
  assert.deepEqual(result.value, [CANNOT_OPEN, 'handle'], result.stderr);
  assert.equal(fs.statSync(path.join(home, 'own.lock')).uid, NOBODY);
}));

test('the real user, not the effective one, must own the file', inWorkspace(async (dir, t) => {
  const preload = path.join(dir, 'lock_mixed_ids.so');
  const compiled = spawnSync('cc', ['-shared', '-fPIC', '-o', preload, path.join(__dirname, 'lock_mixed_ids.c')],
    { encoding: 'utf8' });
  assert.equal(compiled.status, 0, compiled.stderr);

  const realsFile = privateFile(path.join(dir, 'real.lock'), { uid: NOBODY });
  const effectivesFile = privateFile(path.join(dir, 'effective.lock'));
  const created = path.join(dir, 'created.lock');
  const source = `
    const bridge = require(${JSON.stringify(sysbridgePath)});
    const outcome = (file) => {
      try { return bridge.acquireLock(file) === null ? 'null' : 'handle'; } catch (error) { return error.message; }
    };
    console.log(JSON.stringify({
      real: process.getuid(),
      effective: process.geteuid(),
      outcomes: [${[realsFile, effectivesFile, created].map((file) => `outcome(${JSON.stringify(file)})`).join(', ')}],
    }));
  `;
  const env = {
    ...process.env,
    LD_PRELOAD: [process.env.LD_PRELOAD, preload].filter(Boolean).join(':'),
    LOCK_REAL_UID: String(NOBODY),
    LOCK_EFFECTIVE_UID: '0',
  };
  const result = spawnSync(process.execPath, ['-e', source], { env, encoding: 'utf8', timeout: 30000 });
  assert.equal(result.status, 0, result.stderr);
  const report = JSON.parse(result.stdout);
  assert.equal(report.real, NOBODY);
  assert.equal(report.effective, 0);
  assert.deepEqual(report.outcomes, ['handle', UNSAFE, UNSAFE]);
  // The file the call created belongs to the effective user and stays.
  const status = fs.statSync(created);
  assert.equal(status.uid, 0);
  assert.equal(status.mode & 0o077, 0);
}));

test('a collected handle gives its lock up', inWorkspace(async (dir, t) => {
  const file = path.join(dir, 'owner.lock');
  const result = spawnSync(process.execPath, ['--expose-gc', '-e', `
    const bridge = require(${JSON.stringify(sysbridgePath)});
    const file = ${JSON.stringify(file)};
    (async () => {
      let lock = bridge.acquireLock(file);
      const heldBefore = bridge.acquireLock(file) === null;
      lock = null;
      let rounds = 0;
      let again = null;
      while (again === null && rounds < 50) {
        global.gc();
        await new Promise((resolve) => setImmediate(resolve));
        again = bridge.acquireLock(file);
        rounds += 1;
      }
      console.log(JSON.stringify({ heldBefore, freed: again !== null }));
    })();
  `], { encoding: 'utf8', timeout: 30000 });
  assert.equal(result.status, 0, result.stderr);
  assert.deepEqual(JSON.parse(result.stdout), { heldBefore: true, freed: true });
}));
