'use strict';
// Process replacement: the continuation's rules and its byte budget, a
// failed execve that leaves the process as it was, and a real replacement
// that keeps the process ID, the standard streams and a lease's exec
// descriptor.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const { sysbridgePath } = require('../../../scripts/lib/native.js');
const { inScratch } = require('../../../scripts/lib/scratch.js');

const bridge = require(sysbridgePath);

const INVALID = 'Invalid foreground continuation';
const EXEC_FAILED = 'Could not execute the updated application';
const BUDGET = 1048576;
const O_CLOEXEC = 0o2000000;

// Never an existing program: every call that passes the checks must come
// back from execve, so the test process is never replaced.
const MISSING = `/nonexistent-corvantis-${process.pid}/updated-application`;

function failsWith(message) {
  return (error) => error instanceof Error && error.message === message && !('code' in error);
}

function bytes(text) {
  return Buffer.byteLength(text);
}

function descriptorFlags(descriptor) {
  const info = fs.readFileSync(`/proc/self/fdinfo/${descriptor}`, 'utf8');
  return parseInt(/^flags:\s*([0-7]+)$/m.exec(info)[1], 8);
}

function inWorkspace(body) {
  return inScratch(body, { prefix: 'corvantis-replace-' });
}

test('refused continuations', async (t) => {
  const rows = [
    { name: 'no argument', args: [] },
    { name: 'two arguments', args: [MISSING, []] },
    { name: 'four arguments', args: [MISSING, [], [], []] },
    { name: 'a path that is not a string', args: [5, [], []] },
    { name: 'an empty path', args: ['', [], []] },
    { name: 'a relative path', args: ['bin/node', [], []] },
    { name: 'a relative path before arrays that are not arrays', args: ['bin/node', 'x', 'y'] },
    { name: 'a NUL inside the path', args: ['/bin/\u0000sh', [], []] },
    { name: 'arguments that are not an array', args: [MISSING, 'x', []] },
    { name: 'arguments that only look like an array', args: [MISSING, { length: 0 }, []] },
    { name: 'an environment that is not an array', args: [MISSING, [], null] },
    { name: 'a number among the arguments', args: [MISSING, ['a', 1], []] },
    { name: 'a NUL inside an argument', args: [MISSING, ['a\u0000b'], []] },
    { name: 'a hole among the arguments', args: [MISSING, [, 'a'], []] }, // eslint-disable-line no-sparse-arrays
    { name: 'an empty environment entry', args: [MISSING, [], ['']] },
    { name: 'an entry that begins with "="', args: [MISSING, [], ['=value']] },
    { name: 'an entry without "="', args: [MISSING, [], ['NAME']] },
    { name: 'a NUL inside an entry', args: [MISSING, [], ['A\u0000=b']] },
    { name: 'a number in the environment', args: [MISSING, [], [5]] },
  ];
  for (const row of rows) {
    await t.test(row.name, () => {
      assert.throws(() => bridge.replaceProcess(...row.args), failsWith(INVALID));
    });
  }
});

test('accepted continuations come back only when execve fails', inWorkspace(async (dir, t) => {
  const plainFile = path.join(dir, 'not-executable');
  fs.writeFileSync(plainFile, '#!/bin/sh\nexit 0\n');
  fs.chmodSync(plainFile, 0o644);
  const rows = [
    { name: 'a missing program', args: [MISSING, [], []] },
    { name: 'empty strings as arguments', args: [MISSING, ['', ''], []] },
    { name: 'an entry with an empty value', args: [MISSING, [], ['NAME=']] },
    { name: 'an entry with "=" inside its value', args: [MISSING, [], ['NAME=a=b']] },
    { name: 'a file without execute permission', args: [plainFile, [], []] },
    { name: 'a directory', args: [dir, [], []] },
  ];
  for (const row of rows) {
    await t.test(row.name, () => {
      assert.throws(() => bridge.replaceProcess(...row.args), failsWith(EXEC_FAILED));
    });
  }
}));

test('the byte budget is shared by path, arguments and environment', async (t) => {
  const spare = BUDGET - bytes(MISSING);
  const wide = 'é'.repeat(Math.floor((spare - 1) / 2));
  const rows = [
    { name: 'a path of exactly the budget', args: [`/${'p'.repeat(BUDGET - 1)}`, [], []], fits: true },
    { name: 'a path one byte over', args: [`/${'p'.repeat(BUDGET)}`, [], []], fits: false },
    { name: 'arguments that fill it', args: [MISSING, ['a'.repeat(spare - 10), 'b'.repeat(10)], []], fits: true },
    { name: 'arguments one byte over', args: [MISSING, ['a'.repeat(spare - 10), 'b'.repeat(11)], []], fits: false },
    { name: 'an environment that fills it', args: [MISSING, ['a'.repeat(100)], [`A=${'v'.repeat(spare - 102)}`]], fits: true },
    { name: 'an environment one byte over', args: [MISSING, ['a'.repeat(100)], [`A=${'v'.repeat(spare - 101)}`]], fits: false },
    { name: 'two-byte characters that fill it', args: [MISSING, [wide, 'x'.repeat(spare - bytes(wide))], []], fits: true },
    { name: 'two-byte characters one byte over', args: [MISSING, [wide, 'x'.repeat(spare - bytes(wide) + 1)], []], fits: false },
    // The string that no longer fits fails the call, whatever follows it.
    { name: 'an overflow before a good entry', args: [MISSING, ['a'.repeat(spare + 1)], ['A=b']], fits: false },
  ];
  for (const row of rows) {
    await t.test(row.name, () => {
      const [program, args, env] = row.args;
      const total = [program, ...args, ...env].reduce((sum, text) => sum + bytes(text), 0);
      assert.equal(total <= BUDGET, row.fits);
      assert.throws(() => bridge.replaceProcess(...row.args), failsWith(row.fits ? EXEC_FAILED : INVALID));
    });
  }
});

test('at most 4096 arguments and 4096 environment entries', async (t) => {
  const rows = [
    { name: '4096 arguments', args: [MISSING, new Array(4096).fill(''), []], message: EXEC_FAILED },
    { name: '4097 arguments', args: [MISSING, new Array(4097).fill(''), []], message: INVALID },
    { name: '4096 entries', args: [MISSING, [], new Array(4096).fill('A=')], message: EXEC_FAILED },
    { name: '4097 entries', args: [MISSING, [], new Array(4097).fill('A=')], message: INVALID },
  ];
  for (const row of rows) {
    await t.test(row.name, () => {
      assert.throws(() => bridge.replaceProcess(...row.args), failsWith(row.message));
    });
  }
});

test('a failed replacement leaves the process as it was', inWorkspace(async (dir, t) => {
  fs.chmodSync(dir, 0o755);
  fs.mkdirSync(path.join(dir, 'Corvantis.app'));
  const lease = bridge.acquireMacUpdateLease(path.join(dir, 'Corvantis.app'), true);
  const descriptor = bridge.prepareMacUpdateLeaseExec(lease);
  const streams = [0, 1, 2].map(descriptorFlags);

  assert.throws(() => bridge.replaceProcess(MISSING, ['a'], ['A=b']), failsWith(EXEC_FAILED));
  assert.throws(() => bridge.replaceProcess('relative', [], []), failsWith(INVALID));

  // The standard streams keep the flags the runtime gave them, and the
  // lease keeps its inheritable descriptor and its lock.
  assert.deepEqual([0, 1, 2].map(descriptorFlags), streams);
  assert.equal(descriptorFlags(descriptor) & O_CLOEXEC, 0);
  bridge.validateMacUpdateLease(lease);
  assert.equal(bridge.acquireMacUpdateLease(path.join(dir, 'Corvantis.app'), false), null);
  bridge.releaseMacUpdateLease(lease);
}));

test('a successful replacement keeps the process ID, standard output and exec descriptor', inWorkspace(async (dir, t) => {
  fs.chmodSync(dir, 0o755);
  const bundle = path.join(dir, 'Corvantis.app');
  fs.mkdirSync(bundle);
  const env = ['CORVANTIS_EMPTY=', 'CORVANTIS_EQUALS=a=b', `PATH=${process.env.PATH}`];
  // A sanitizer build needs its runtime preloaded in the new program too.
  if (process.env.LD_PRELOAD) env.push(`LD_PRELOAD=${process.env.LD_PRELOAD}`);
  for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS']) {
    if (process.env[name]) env.push(`${name}=${process.env[name]}`);
  }
  const continuation = {
    path: process.execPath,
    args: [path.join(__dirname, 'replace_successor.js'), '', 'two words', 'é'],
    env,
  };
  const result = spawnSync(process.execPath,
    [path.join(__dirname, 'replace_predecessor.js'), sysbridgePath, bundle, JSON.stringify(continuation)],
    { encoding: 'utf8', timeout: 30000 });
  assert.equal(result.status, 0, result.stderr);
  const [before, after] = result.stdout.trim().split('\n').map((line) => JSON.parse(line));

  assert.equal(after.pid, before.pid);
  assert.equal(result.pid, before.pid);
  assert.deepEqual(after.args, ['', 'two words', 'é', String(before.descriptor)]);
  assert.deepEqual(after.env, Object.fromEntries(env.map((entry) => {
    const at = entry.indexOf('=');
    return [entry.slice(0, at), entry.slice(at + 1)];
  })));
  assert.equal(after.stdoutInode, before.stdoutInode);
  // The exec descriptor crossed under its number; the lease's own
  // close-on-exec descriptors of the lock file did not.
  assert.equal(after.inode, before.lockInode);
  assert.deepEqual(after.sharing, []);
}));
