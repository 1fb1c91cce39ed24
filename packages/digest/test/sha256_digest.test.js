'use strict';
// createSha256, updateSha256 and finishSha256: known answers however the
// bytes are split, updates that overlap refused, a digest after any refused
// or failed update refused, several digests at once, and a thread that
// ends while its update runs.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { Worker } = require('node:worker_threads');
const { digestPath, sysbridgePath } = require('../../../scripts/lib/native.js');

const addon = require(digestPath);
// Only for a handle of another add-on, which the digest must refuse.
const sysbridge = require(sysbridgePath);
const FAILED = 'The SHA-256 digest could not be computed.';

// FIPS 180-2 examples, and a million 'a'.
const KNOWN = [
  { name: 'empty', text: '', digest: 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855' },
  { name: 'abc', text: 'abc', digest: 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad' },
  { name: 'two blocks', text: 'abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq',
    digest: '248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1' },
  { name: 'a million a', text: 'a'.repeat(1000000),
    digest: 'cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0' },
];

function refused(action) {
  assert.throws(action, (error) => Object.getPrototypeOf(error) === Error.prototype &&
    error.message === FAILED && error.code === undefined);
}

// The bytes cut at the given sizes, cycling, into Buffers grouped per update.
function split(bytes, sizes, perUpdate) {
  const buffers = [];
  for (let at = 0, turn = 0; at < bytes.length; turn++) {
    const size = sizes[turn % sizes.length];
    buffers.push(bytes.subarray(at, at + size));
    at += size;
  }
  const updates = [];
  for (let at = 0; at < buffers.length; at += perUpdate) updates.push(buffers.slice(at, at + perUpdate));
  return updates;
}

async function digestOf(updates) {
  const digest = addon.createSha256();
  for (const buffers of updates) assert.equal(await addon.updateSha256(digest, buffers), undefined);
  return addon.finishSha256(digest);
}

test('known answers, whole and split at every kind of boundary', async () => {
  const cuts = [
    { sizes: [1 << 30], perUpdate: 1 },
    { sizes: [1], perUpdate: 7 },
    { sizes: [63, 1, 64, 65], perUpdate: 2 },
    { sizes: [4093], perUpdate: 1 },
  ];
  for (const { name, text, digest } of KNOWN) {
    const bytes = Buffer.from(text);
    for (const { sizes, perUpdate } of cuts) {
      if (bytes.length > 100000 && sizes[0] === 1) continue;
      assert.equal(await digestOf(split(bytes, sizes, perUpdate)), digest, `${name} cut ${sizes} by ${perUpdate}`);
    }
  }
  // Empty updates and empty Buffers add nothing.
  assert.equal(await digestOf([[], [Buffer.alloc(0), Buffer.from('ab')], [], [Buffer.from('c'), Buffer.alloc(0)]]), KNOWN[1].digest);
});

test('a Buffer that views part of a larger one is hashed for its own bytes only', async () => {
  const whole = Buffer.from('xxabcyy');
  assert.equal(await digestOf([[whole.subarray(2, 5)]]), KNOWN[1].digest);
});

test('several digests at once each give their own answer', async () => {
  const inputs = Array.from({ length: 6 }, (_, at) => crypto.randomBytes(3 * 1048576 + at * 977));
  const digests = await Promise.all(inputs.map((bytes, at) => digestOf(split(bytes, [16384 + at, 1000], 64))));
  assert.deepEqual(digests, inputs.map((bytes) => crypto.createHash('sha256').update(bytes).digest('hex')));
});

test('refused calls throw the fixed message; a refused update fails the digest', async (t) => {
  const lock = { kind: 'not a digest' };
  const table = [
    { name: 'an element that is no Buffer', call: (d) => addon.updateSha256(d, [Buffer.from('a'), 'b']) },
    { name: 'a string for the array', call: (d) => addon.updateSha256(d, 'abc') },
    { name: 'an ArrayBuffer', call: (d) => addon.updateSha256(d, [new ArrayBuffer(4)]) },
    { name: 'a third argument', call: (d) => addon.updateSha256(d, [], []) },
    { name: 'a digest asked with a second argument', call: (d) => addon.finishSha256(d, d) },
  ];
  for (const row of table) {
    await t.test(row.name, async () => {
      const digest = addon.createSha256();
      await addon.updateSha256(digest, [Buffer.from('abc')]);
      refused(() => row.call(digest));
      refused(() => addon.updateSha256(digest, [Buffer.from('more')]));
      refused(() => addon.finishSha256(digest));
    });
  }
  await t.test('an update while one runs', async () => {
    const digest = addon.createSha256();
    const running = addon.updateSha256(digest, [Buffer.alloc(32 * 1048576)]);
    refused(() => addon.updateSha256(digest, [Buffer.from('x')]));
    assert.equal(await running, undefined);
    refused(() => addon.finishSha256(digest));
  });
  await t.test('a digest while an update runs', async () => {
    const digest = addon.createSha256();
    const running = addon.updateSha256(digest, [Buffer.alloc(32 * 1048576)]);
    refused(() => addon.finishSha256(digest));
    await running;
    refused(() => addon.finishSha256(digest));
  });
  await t.test('anything after the digest', async () => {
    const digest = addon.createSha256();
    assert.equal(addon.finishSha256(digest), KNOWN[0].digest);
    refused(() => addon.finishSha256(digest));
    refused(() => addon.updateSha256(digest, [Buffer.from('a')]));
  });
  await t.test('what is no digest handle, and wrong counts', () => {
    const ownership = sysbridge.acquireLock(`/tmp/corvantis-sha256-test-${process.pid}.lock`);
    try {
      for (const value of [lock, null, undefined, 1, ownership]) {
        refused(() => addon.updateSha256(value, []));
        refused(() => addon.finishSha256(value));
      }
    } finally {
      sysbridge.releaseLock(ownership);
      require('node:fs').rmSync(`/tmp/corvantis-sha256-test-${process.pid}.lock`, { force: true });
    }
    refused(() => addon.createSha256(1));
    refused(() => addon.updateSha256(addon.createSha256()));
    refused(() => addon.finishSha256());
  });
});

// The worker's updates are still running on the thread pool when it is
// terminated; its environment waits for them, and nothing they touch is
// freed under them (the sanitizer build would report it).
test('a thread that ends while its updates run leaves the process sound', async () => {
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    const addon = require(workerData);
    const bytes = Buffer.alloc(64 * 1048576, 7);
    for (let at = 0; at < 4; at++) addon.updateSha256(addon.createSha256(), [bytes]);
    parentPort.postMessage('hashing');
    setInterval(() => {}, 1000);
  `;
  for (let round = 0; round < 3; round++) {
    const worker = new Worker(source, { eval: true, workerData: digestPath });
    const [message] = await Promise.race([
      require('node:events').once(worker, 'message'),
      require('node:events').once(worker, 'error').then(([error]) => { throw error; }),
    ]);
    assert.equal(message, 'hashing');
    assert.equal(await worker.terminate(), 1);
  }
  assert.equal(await digestOf([[Buffer.from('abc')]]), KNOWN[1].digest);
});
