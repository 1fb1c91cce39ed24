'use strict';
// An archive that another process changes while corvantis-unzip hashes or
// extracts it. The program is stopped at the moment of interest (watched
// through /proc), a helper process changes the archive, and the program
// goes on: the change must make it exit 1 without the extraction line.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { unzipPath } = require('../../../scripts/lib/native.js');
const { startCollecting } = require('../../../scripts/lib/process-output.js');
const {
  tool, inScratch, makeArchive, makeStaging, argumentsFor,
} = require('./fixtures.js');

const BIG = 128 * 1024 * 1024;
const WAIT_MS = 20000;
const ATTEMPTS = 5;

function start(args) {
  return startCollecting(unzipPath, args);
}

function state(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0];
  } catch {
    return 'gone';
  }
}

function archivePosition(pid, archive) {
  let names;
  try { names = fs.readdirSync(`/proc/${pid}/fd`); } catch { return -1; }
  for (const fd of names) {
    try {
      if (fs.readlinkSync(`/proc/${pid}/fd/${fd}`) !== archive) continue;
      const info = fs.readFileSync(`/proc/${pid}/fdinfo/${fd}`, 'utf8');
      return Number(/^pos:\s+(\d+)/m.exec(info)[1]);
    } catch { /* closed meanwhile */ }
  }
  return -1;
}

// Spins until the condition holds, then stops the program and waits until
// it is stopped; false when the program ended first. The spin is
// synchronous on purpose: nothing else needs the event loop, and the
// windows are tens of milliseconds.
function stopWhen(pid, condition) {
  const deadline = performance.now() + WAIT_MS;
  while (!condition()) {
    if (performance.now() > deadline) throw new Error('the moment to stop the program never came');
    if (['Z', 'gone'].includes(state(pid))) return false;
  }
  process.kill(pid, 'SIGSTOP');
  while (state(pid) !== 'T') {
    if (['Z', 'gone'].includes(state(pid))) return false;
    if (performance.now() > deadline) throw new Error('the program did not stop');
  }
  return true;
}

// A loaded machine may deschedule the watcher past the window; such a try
// says nothing about the program, so it is ended and made again.
async function stopInside(prepare, condition, stillInside) {
  for (let attempt = 0; attempt < ATTEMPTS; attempt++) {
    const setting = prepare();
    const run = start(setting.args);
    if (stopWhen(run.child.pid, () => condition(run, setting)) && stillInside(run, setting)) {
      return { run, setting };
    }
    run.child.kill('SIGKILL');
    await run.done;
    setting.discard();
  }
  throw new Error(`missed the moment ${ATTEMPTS} times`);
}

// The change is made by a separate process, as a writer of the download
// would be.
function change(archive, source) {
  tool(process.execPath, ['-e', `const fs = require('fs'); const archive = ${JSON.stringify(archive)};\n${source}`]);
}

const whileHashed = [
  { name: 'grows', source: "fs.appendFileSync(archive, 'x')" },
  { name: 'shrinks', source: 'fs.truncateSync(archive, fs.statSync(archive).size - 4096)' },
  {
    name: 'gets one byte rewritten near its end',
    source: `const fd = fs.openSync(archive, 'r+');
      const size = fs.fstatSync(fd).size;
      const byte = Buffer.alloc(1);
      fs.readSync(fd, byte, 0, 1, size - 1);
      byte[0] ^= 1;
      fs.writeSync(fd, byte, 0, 1, size - 1);`,
  },
  {
    name: 'is rewritten with the same bytes',
    source: `const fd = fs.openSync(archive, 'r+');
      const byte = Buffer.alloc(1);
      fs.readSync(fd, byte, 0, 1, 100);
      fs.writeSync(fd, byte, 0, 1, 100);`,
  },
  { name: 'gets a new modification time only', source: 'fs.utimesSync(archive, new Date(), new Date(Date.now() + 60000))' },
  { name: 'gets a new status-change time only', source: 'fs.chmodSync(archive, fs.statSync(archive).mode & 0o777)' },
];

function hashedArchive(dir) {
  return () => {
    const archive = makeArchive(path.join(dir, 'update.zip'), [
      { name: 'Corvantis.app/', kind: 'dir' },
      { name: 'Corvantis.app/payload', zeros: BIG, compress: 'stored' },
    ], { comment: 'corvantis' });
    const staging = makeStaging(dir);
    return {
      archive, staging, size: fs.statSync(archive).size, args: argumentsFor(archive, staging),
      discard: () => fs.rmSync(staging, { recursive: true, force: true }),
    };
  };
}

// Inside the first hash: reading has begun, far from the end, and nothing
// is extracted yet.
function hashing(run, { archive, size, staging }) {
  const position = archivePosition(run.child.pid, archive);
  return position > 0 && position < size / 2 && fs.readdirSync(staging).length === 0;
}

test('archive changed while it is hashed', async (t) => {
  for (const c of whileHashed) {
    await t.test(c.name, inScratch(async (dir) => {
      const { run, setting } = await stopInside(hashedArchive(dir), hashing, hashing);
      change(setting.archive, c.source);
      process.kill(run.child.pid, 'SIGCONT');

      const result = await run.done;
      assert.deepEqual([result.status, result.signal, result.stdout, result.stderr], [1, null, '', '']);
      assert.deepEqual(fs.readdirSync(setting.staging), []);
    }));
  }
});

// The extraction does not read the archive's comment again, so it cannot
// notice these changes; only the second authentication does, and the tree
// that was extracted stays. Bytes written back unchanged still fail: what
// was extracted may have been read while they differed.
const whileExtracted = [
  {
    name: 'gets its comment changed',
    source: `const fd = fs.openSync(archive, 'r+');
      fs.writeSync(fd, 'C', fs.fstatSync(fd).size - 'corvantis'.length);`,
  },
  {
    name: 'is changed and restored byte for byte',
    source: `const fd = fs.openSync(archive, 'r+');
      const byte = Buffer.alloc(1);
      fs.readSync(fd, byte, 0, 1, 100);
      fs.writeSync(fd, Buffer.from([byte[0] ^ 1]), 0, 1, 100);
      fs.writeSync(fd, byte, 0, 1, 100);
      fs.utimesSync(archive, fs.statSync(archive).atime, fs.statSync(archive).mtime);`,
  },
];

test('archive changed while it is extracted', async (t) => {
  for (const c of whileExtracted) {
    await t.test(c.name, inScratch(async (dir) => {
      const prepare = () => {
        const archive = makeArchive(path.join(dir, 'update.zip'), [
          { name: 'Corvantis.app/', kind: 'dir' },
          { name: 'Corvantis.app/first', data: 'first\n' },
          { name: 'Corvantis.app/big', zeros: BIG },
        ], { comment: 'corvantis' });
        const staging = makeStaging(dir);
        return {
          archive, staging, args: argumentsFor(archive, staging),
          first: path.join(staging, 'Corvantis.app/first'),
          big: path.join(staging, 'Corvantis.app/big'),
          discard: () => fs.rmSync(staging, { recursive: true, force: true }),
        };
      };
      const extracting = (run, { first }) => fs.existsSync(first);
      const unfinished = (run, { big }) => !fs.existsSync(big) || fs.statSync(big).size < BIG;
      const { run, setting } = await stopInside(prepare, extracting, unfinished);
      change(setting.archive, c.source);
      process.kill(run.child.pid, 'SIGCONT');

      const result = await run.done;
      assert.deepEqual([result.status, result.signal, result.stdout, result.stderr], [1, null, '', '']);
      assert.equal(fs.readFileSync(setting.first, 'utf8'), 'first\n');
      assert.equal(fs.statSync(setting.big).size, BIG);
    }));
  }
});

// A process that holds a writable shared mapping of the archive writes
// through it without changing any time stamp once its pages are dirty: it
// swaps in another archive of the same length after the first
// authentication and puts the authenticated bytes back before the second.
// Both authentications then see the authenticated archive; what was
// extracted must be too.
const MAP_WRITER = String.raw`
import mmap, os, sys
archive, good, evil = sys.argv[1], open(sys.argv[2], "rb").read(), open(sys.argv[3], "rb").read()
descriptor = os.open(archive, os.O_RDWR)
mapping = mmap.mmap(descriptor, len(good), mmap.MAP_SHARED, mmap.PROT_READ | mmap.PROT_WRITE)
mapping[:] = good  # every page writable and dirty before the program starts
print("ready", flush=True)
for line in sys.stdin:
    mapping[:] = evil if line.strip() == "swap" else good
    print("done", flush=True)
`;

function startMapWriter(archive, good, evil) {
  const child = spawn('python3', ['-c', MAP_WRITER, archive, good, evil], { stdio: ['pipe', 'pipe', 'inherit'] });
  let buffered = '';
  const waiting = [];
  child.stdout.on('data', (chunk) => {
    buffered += chunk;
    let newline;
    while ((newline = buffered.indexOf('\n')) >= 0) {
      const line = buffered.slice(0, newline);
      buffered = buffered.slice(newline + 1);
      waiting.shift()?.(line);
    }
  });
  const nextLine = () => new Promise((resolve) => waiting.push(resolve));
  return {
    ready: nextLine(),
    async order(command) {
      const answer = nextLine();
      child.stdin.write(`${command}\n`);
      assert.equal(await answer, 'done');
    },
    end() { child.stdin.end(); return new Promise((resolve) => child.on('close', resolve)); },
  };
}

test('archive rewritten through a shared mapping between the authentications', inScratch(async (dir) => {
  const entries = (content) => [
    { name: 'Corvantis.app/', kind: 'dir' },
    { name: 'Corvantis.app/run', data: content, compress: 'stored' },
    { name: 'Corvantis.app/marker', data: 'after run\n' },
    { name: 'Corvantis.app/filler', zeros: BIG },
  ];
  const good = makeArchive(path.join(dir, 'good.zip'), entries('#!/bin/sh\necho authenticated\n'));
  const evil = makeArchive(path.join(dir, 'evil.zip'), entries('#!/bin/sh\necho REPLACED12345\n'));
  assert.equal(fs.statSync(good).size, fs.statSync(evil).size);
  const archive = path.join(dir, 'update.zip');
  fs.copyFileSync(good, archive);
  const [, , digest, size] = argumentsFor(archive, '');

  // After the first authentication the program enters the staging
  // directory, before it extracts anything. A loaded machine may
  // deschedule the watcher past that moment; such a try is made again.
  let run, writer, staging;
  for (let attempt = 0; ; attempt++) {
    assert.ok(attempt < ATTEMPTS, `missed the moment ${ATTEMPTS} times`);
    staging = makeStaging(dir);
    writer = startMapWriter(archive, good, evil);
    assert.equal(await writer.ready, 'ready');
    run = start([archive, staging, digest, size]);
    const entered = () => {
      try { return fs.readlinkSync(`/proc/${run.child.pid}/cwd`) === staging; } catch { return false; }
    };
    if (stopWhen(run.child.pid, entered) && fs.readdirSync(staging).length === 0) break;
    run.child.kill('SIGKILL');
    await run.done;
    await writer.end();
    fs.rmSync(staging, { recursive: true, force: true });
  }
  await writer.order('swap');
  process.kill(run.child.pid, 'SIGCONT');

  const marker = path.join(staging, 'Corvantis.app/marker');
  const filler = path.join(staging, 'Corvantis.app/filler');
  if (stopWhen(run.child.pid, () => fs.existsSync(marker))) {
    assert.ok(!fs.existsSync(filler) || fs.statSync(filler).size < BIG, 'the second authentication may have begun');
    await writer.order('restore');
    process.kill(run.child.pid, 'SIGCONT');
  } else {
    await writer.order('restore');
  }
  const result = await run.done;
  await writer.end();
  assert.deepEqual([result.status, result.signal, result.stdout, result.stderr], [0, null, '', '']);
  assert.equal(fs.readFileSync(path.join(staging, 'Corvantis.app/run'), 'utf8'), '#!/bin/sh\necho authenticated\n');
}));
