'use strict';
// The transaction record: read back whole, replaced atomically, removed only
// with the expected bytes, refused whenever it is not a private single-link
// regular file of 1 to 16384 bytes, and never seen half written, even when
// the writer is killed.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { sysbridgePath } = require('../../../scripts/lib/native.js');
const { NOBODY } = require('../../../scripts/lib/other-user.js');
const { sysbridge: s, fails, inScratch, privateDirectory, snapshot, generator } = require('./update_helpers.js');

const RECORD = 'transaction.json';
const TEMPORARY = /^\.transaction-[0-9a-f]{16}\.tmp$/;

function temporaries(dir) {
  return fs.readdirSync(dir).filter((name) => name.startsWith('.transaction-'));
}

test('a record is created, read back, replaced and removed', inScratch((dir) => {
  const handle = privateDirectory(dir);
  assert.equal(s.readMacUpdateRecord(handle), null);
  fails(() => s.removeMacUpdateRecord(handle, Buffer.from('{}')), 'remove without a record');

  const first = Buffer.from('{"phase":"staged"}');
  assert.equal(s.writeMacUpdateRecord(handle, first), undefined);
  const read = s.readMacUpdateRecord(handle);
  assert.ok(Buffer.isBuffer(read));
  assert.deepEqual(read, first);
  // The result is a copy: changing it changes neither the file nor the next read.
  read.fill(0);
  assert.deepEqual(s.readMacUpdateRecord(handle), first);

  const second = Buffer.from('{"phase":"exchanged","old":"1:2"}');
  s.writeMacUpdateRecord(handle, second);
  assert.deepEqual(s.readMacUpdateRecord(handle), second);
  assert.deepEqual(fs.readdirSync(dir), [RECORD], 'no temporary file stays behind');
  const status = fs.lstatSync(path.join(dir, RECORD));
  assert.equal(status.mode & 0o777, 0o600);
  assert.equal(status.nlink, 1);

  fails(() => s.removeMacUpdateRecord(handle, first), 'remove with the old content');
  assert.equal(s.removeMacUpdateRecord(handle, second), undefined);
  assert.equal(s.readMacUpdateRecord(handle), null);
  assert.deepEqual(fs.readdirSync(dir), []);
}));

test('a record takes 1 to 16384 bytes, written or found', inScratch((dir) => {
  const handle = privateDirectory(dir);
  const largest = Buffer.alloc(16384, 'x');
  largest[16383] = 0x79;
  s.writeMacUpdateRecord(handle, largest);
  assert.deepEqual(s.readMacUpdateRecord(handle), largest);
  s.removeMacUpdateRecord(handle, largest);
  s.writeMacUpdateRecord(handle, Buffer.from([0]));
  assert.deepEqual(s.readMacUpdateRecord(handle), Buffer.from([0]));

  // Files made by other means: empty or one byte too long block all three.
  for (const size of [0, 16385]) {
    fs.writeFileSync(path.join(dir, RECORD), Buffer.alloc(size, 'z'), { mode: 0o600 });
    const before = snapshot(dir);
    fails(() => s.readMacUpdateRecord(handle), `read of ${size} bytes`);
    fails(() => s.writeMacUpdateRecord(handle, Buffer.from('new')), `write over ${size} bytes`);
    if (size > 0) fails(() => s.removeMacUpdateRecord(handle, Buffer.alloc(size, 'z')), `remove of ${size}`);
    assert.deepEqual(snapshot(dir), before, `the ${size}-byte record stays as it was`);
  }
}));

test('content and expected bytes must be Buffers of 1 to 16384 bytes', inScratch((dir) => {
  const handle = privateDirectory(dir);
  s.writeMacUpdateRecord(handle, Buffer.from('kept'));
  const wrong = [
    ['empty Buffer', Buffer.alloc(0)],
    ['16385 bytes', Buffer.alloc(16385, 'k')],
    ['string', 'kept'],
    ['array of bytes', [107, 101, 112, 116]],
    ['ArrayBuffer', new ArrayBuffer(4)],
    ['null', null],
  ];
  for (const [label, value] of wrong) {
    fails(() => s.writeMacUpdateRecord(handle, value), `write with ${label}`);
    fails(() => s.removeMacUpdateRecord(handle, value), `remove with ${label}`);
  }
  assert.deepEqual(s.readMacUpdateRecord(handle), Buffer.from('kept'));
}));

test('a record is only kept in a private directory', inScratch((dir) => {
  const shared = path.join(dir, 'shared');
  fs.mkdirSync(shared, { mode: 0o750 });
  fs.chmodSync(shared, 0o750);
  fs.writeFileSync(path.join(shared, RECORD), 'data', { mode: 0o600 });
  const plain = s.openMacUpdateDirectory(shared, false);
  fails(() => s.readMacUpdateRecord(plain), 'read on a plain handle');
  fails(() => s.writeMacUpdateRecord(plain, Buffer.from('new')), 'write on a plain handle');
  fails(() => s.removeMacUpdateRecord(plain, Buffer.from('data')), 'remove on a plain handle');

  const handle = privateDirectory(path.join(dir, 'private'));
  s.writeMacUpdateRecord(handle, Buffer.from('data'));
  fs.chmodSync(path.join(dir, 'private'), 0o710);
  fails(() => s.readMacUpdateRecord(handle), 'read once the directory opened up');
  fails(() => s.writeMacUpdateRecord(handle, Buffer.from('new')), 'write once the directory opened up');
  fs.chmodSync(path.join(dir, 'private'), 0o700);
  assert.deepEqual(s.readMacUpdateRecord(handle), Buffer.from('data'));
  s.closeMacUpdateDirectory(handle);
  fails(() => s.readMacUpdateRecord(handle), 'read on a closed handle');
  fails(() => s.readMacUpdateRecord({}), 'read on a plain object');
}));

// Each fixture puts something unusable at the record's name; read, write
// and remove all refuse it, and write leaves it exactly as it was.
const UNUSABLE = [
  ['mode 0640', (dir, record) => { fs.writeFileSync(record, 'data'); fs.chmodSync(record, 0o640); }],
  ['mode 0604', (dir, record) => { fs.writeFileSync(record, 'data'); fs.chmodSync(record, 0o604); }],
  ['a second hard link', (dir, record) => {
    fs.writeFileSync(record, 'data', { mode: 0o600 });
    fs.linkSync(record, path.join(dir, 'other-name'));
  }],
  ['an extended ACL entry', (dir, record) => {
    fs.writeFileSync(record, 'data', { mode: 0o600 });
    const result = spawnSync('setfacl', ['-m', `u:${NOBODY}:---`, record]);
    assert.equal(result.status, 0, String(result.stderr));
    fs.chmodSync(record, 0o600);
  }],
  ['another owner', (dir, record) => {
    fs.writeFileSync(record, 'data', { mode: 0o600 });
    fs.chownSync(record, NOBODY, NOBODY);
  }],
  ['a symbolic link to a private record', (dir, record) => {
    fs.writeFileSync(path.join(dir, 'elsewhere'), 'data', { mode: 0o600 });
    fs.symlinkSync(path.join(dir, 'elsewhere'), record);
  }],
  ['a dangling symbolic link', (dir, record) => { fs.symlinkSync(path.join(dir, 'absent'), record); }],
  ['a symbolic link to a directory', (dir, record) => { fs.symlinkSync(dir, record); }],
  ['a directory', (dir, record) => { fs.mkdirSync(record, { mode: 0o700 }); }],
  ['a named pipe', (dir, record) => {
    const result = spawnSync('mkfifo', ['-m', '600', record]);
    assert.equal(result.status, 0);
  }],
];

test('a record that is not a private single-link regular file blocks everything', inScratch((dir) => {
  for (const [label, make] of UNUSABLE) {
    const here = path.join(dir, label.replace(/ /g, '-'));
    const handle = privateDirectory(here);
    make(here, path.join(here, RECORD));
    const before = snapshot(here);
    fails(() => s.readMacUpdateRecord(handle), `read: ${label}`);
    fails(() => s.writeMacUpdateRecord(handle, Buffer.from('new')), `write: ${label}`);
    fails(() => s.removeMacUpdateRecord(handle, Buffer.from('data')), `remove: ${label}`);
    assert.deepEqual(snapshot(here), before, `left unchanged: ${label}`);
    assert.deepEqual(temporaries(here), [], `no temporary file: ${label}`);
  }
}));

test('removal demands exactly the expected bytes', inScratch((dir) => {
  const handle = privateDirectory(dir);
  const content = Buffer.from('{"old":"16777220:4242"}');
  s.writeMacUpdateRecord(handle, content);
  const differing = Buffer.from(content);
  differing[5] ^= 1;
  const cases = [
    ['one byte differs', differing],
    ['one byte shorter', content.subarray(0, content.length - 1)],
    ['one byte longer', Buffer.concat([content, Buffer.from(' ')])],
    ['a prefix of one byte', content.subarray(0, 1)],
  ];
  for (const [label, expected] of cases) {
    fails(() => s.removeMacUpdateRecord(handle, expected), label);
    assert.deepEqual(s.readMacUpdateRecord(handle), content, `still there after: ${label}`);
  }
  s.removeMacUpdateRecord(handle, Buffer.from(content));
  assert.equal(s.readMacUpdateRecord(handle), null);
}));

// Names that only resemble what a writer makes: another case, one digit
// less or more, another ending, no leading dot.
const NEAR_MISSES = [
  '.transaction-00000000DEADBEEF.tmp',
  '.transaction-0000000deadbeef.tmp',
  '.transaction-000000000deadbeef.tmp',
  '.transaction-00000000deadbeeg.tmp',
  '.transaction-00000000deadbeef.tmp~',
  '.transaction-00000000deadbeef.TMP',
  'transaction-00000000deadbeef.tmp',
];
const STALE = '.transaction-00000000deadbeef.tmp';

function privateFile(dir, file) {
  fs.writeFileSync(file, 'half a rec', { mode: 0o600 });
}

// What a killed writer leaves is removed by the next write and by the next
// removal; whatever is not exactly of a writer's making is left alone: the
// unusable records above under a temporary name, and private files whose
// names only look like one.
const STALE_ROWS = [
  { label: 'a private file of ours', name: STALE, make: privateFile, removed: true },
  { label: 'an empty one of mode 0400', name: '.transaction-0123456789abcdef.tmp', removed: true, make: (dir, file) => {
    fs.writeFileSync(file, '', { mode: 0o400 });
  } },
  ...UNUSABLE.map(([label, make]) => ({ label, name: STALE, make, removed: false })),
  ...NEAR_MISSES.map((name) => ({ label: `a private file named ${name}`, name, make: privateFile, removed: false })),
];

// Everything but the record and the directory's own times.
function besideRecord(dir) {
  const all = snapshot(dir);
  delete all['.'];
  delete all[`./${RECORD}`];
  return all;
}

test('stale temporary files of ours go with the next write or removal, nothing else', inScratch(async (dir, t) => {
  for (const [index, row] of STALE_ROWS.entries()) {
    await t.test(`${row.removed ? 'removed' : 'kept'}: ${row.label}`, () => {
      for (const call of ['write', 'remove']) {
        const here = path.join(dir, `${index}-${call}`);
        const handle = privateDirectory(here);
        if (call === 'remove') s.writeMacUpdateRecord(handle, Buffer.from('record'));
        row.make(here, path.join(here, row.name));
        const before = besideRecord(here);
        if (call === 'write') s.writeMacUpdateRecord(handle, Buffer.from('record'));
        else s.removeMacUpdateRecord(handle, Buffer.from('record'));
        const after = besideRecord(here);
        if (row.removed) {
          assert.deepEqual(fs.readdirSync(here), call === 'write' ? [RECORD] : [], call);
        } else {
          assert.deepEqual(after, before, `${call} left it as it was`);
        }
        assert.deepEqual(s.readMacUpdateRecord(handle), call === 'write' ? Buffer.from('record') : null, call);
      }
    });
  }
}));

test('the record created under a restrictive umask is still private', inScratch((dir) => {
  const handle = privateDirectory(dir);
  const old = process.umask(0o277);
  try {
    s.writeMacUpdateRecord(handle, Buffer.from('first'));
    assert.equal(fs.lstatSync(path.join(dir, RECORD)).mode & 0o777, 0o400);
    // A read-only record is still replaced: the rename needs no write access to it.
    s.writeMacUpdateRecord(handle, Buffer.from('second'));
  } finally {
    process.umask(old);
  }
  assert.deepEqual(s.readMacUpdateRecord(handle), Buffer.from('second'));
}));

// The writer's contents differ in length and in every byte, so any mix of
// two of them, or a cut one, is recognised. It reports each finished write
// with a dot, so that the kills land after a varying number of writes and
// at a varying point of the next one, however slow the disk is.
const SIZES = [1, 700, 4096, 9000, 16384];
const WRITTEN = SIZES.map((size, i) => Buffer.alloc(size, 65 + i));
const WRITER = `
const s = require(process.argv[1]);
const handle = s.openMacUpdateDirectory(process.argv[2], true);
const contents = ${JSON.stringify(SIZES)}.map((size, i) => Buffer.alloc(size, 65 + i));
for (let i = 0; ; i++) {
  s.writeMacUpdateRecord(handle, contents[i % contents.length]);
  process.stdout.write('.');
}
`;

function killWriterAfter(dir, writes, delayMs) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, ['-e', WRITER, sysbridgePath, dir], { stdio: ['ignore', 'pipe', 'inherit'] });
    let finished = 0;
    child.once('error', reject);
    child.stdout.on('data', (chunk) => {
      if (finished < writes && finished + chunk.length >= writes) setTimeout(() => child.kill('SIGKILL'), delayMs);
      finished += chunk.length;
    });
    child.once('exit', (code, signal) => resolve(signal));
  });
}

// After each kill the record is whole or absent, and the next write or
// removal (chosen at random) takes away whatever temporary file the killed
// writer left.
test('a writer killed at random moments leaves no record or one whole record', inScratch(async (dir, t) => {
  const seed = Number(process.env.CORVANTIS_KILL_SEED || Math.floor(Math.random() * 2 ** 32));
  t.diagnostic(`seed ${seed} (CORVANTIS_KILL_SEED repeats it)`);
  const random = generator(seed);
  const handle = privateDirectory(dir);
  const seen = new Set();
  let left = 0;
  for (let round = 0; round < 24; round++) {
    const signal = await killWriterAfter(dir, 1 + Math.floor(random() * 7), random() * 3);
    assert.equal(signal, 'SIGKILL', 'the writer was still writing when killed');
    const record = s.readMacUpdateRecord(handle);
    if (record === null) {
      seen.add('none');
    } else {
      const index = WRITTEN.findIndex((content) => content.equals(record));
      assert.notEqual(index, -1, `round ${round}: a record of ${record.length} bytes that was never written whole`);
      seen.add(index);
    }
    for (const name of fs.readdirSync(dir)) {
      assert.ok(name === RECORD || TEMPORARY.test(name), `unexpected entry ${name}`);
    }
    left += temporaries(dir).length;
    if (record !== null && random() < 0.5) {
      s.removeMacUpdateRecord(handle, record);
      assert.deepEqual(fs.readdirSync(dir), [], `round ${round}: after the removal`);
    } else {
      s.writeMacUpdateRecord(handle, WRITTEN[round % WRITTEN.length]);
      assert.deepEqual(fs.readdirSync(dir), [RECORD], `round ${round}: after the write`);
    }
  }
  assert.ok(seen.size >= 2, `the kills landed at different moments: ${[...seen]}`);
  assert.ok(left > 0, 'some killed writer left a temporary file behind');
  t.diagnostic(`records seen: ${[...seen]}; temporary files left by killed writers and then removed: ${left}`);
}));
