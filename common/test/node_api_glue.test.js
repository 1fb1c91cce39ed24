'use strict';
// The Node-API glue every add-on takes its arguments through, fed hostile
// values directly by a probe add-on: what each getter accepts, what it
// refuses, and where a string's bound falls.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { buildDir } = require('../../scripts/lib/native.js');

const probe = require(path.join(buildDir, 'tests', 'node_api_glue_probe.node'));
const REFUSED = { message: 'refused' };

function outcome(call) {
  try {
    return { value: call() };
  } catch (error) {
    assert.equal(error.message, REFUSED.message);
    return 'refused';
  }
}

test('exactly the expected number of arguments is taken', () => {
  const rows = [[], ['a'], ['a', 'b'], ['a', 'b', 'c'], [undefined, undefined]];
  const expected = [false, false, true, false, true];
  assert.deepEqual(rows.map((args) => probe.takesTwo(...args)), expected);
});

// Both bounded getters take one to seven UTF-8 bytes without NUL.
test('bounded strings count UTF-8 bytes and refuse NUL and non-strings', () => {
  const rows = [
    { value: '', expected: 'refused' },
    { value: 'a', expected: { value: 'a' } },
    { value: 'abcdefg', expected: { value: 'abcdefg' } },
    { value: 'abcdefgh', expected: 'refused' },
    { value: '€€', expected: { value: '€€' } }, // 6 bytes
    { value: '€€a', expected: { value: '€€a' } }, // 7 bytes
    { value: '€€€', expected: 'refused' }, // 9 bytes, 3 characters
    { value: '😀a', expected: { value: '😀a' } }, // 5 bytes in a surrogate pair
    { value: 'a\u0000b', expected: 'refused' },
    { value: '\u0000', expected: 'refused' },
    { value: 42, expected: 'refused' },
    { value: null, expected: 'refused' },
    { value: undefined, expected: 'refused' },
    { value: new String('abc'), expected: 'refused' },
    { value: { toString: () => 'abc' }, expected: 'refused' },
  ];
  for (const getter of ['boundedString', 'copiedString']) {
    for (const row of rows) {
      assert.deepEqual(outcome(() => probe[getter](row.value)), row.expected, `${getter}(${JSON.stringify(row.value)})`);
    }
  }
});

test('text is any string, unbounded, ended at its first NUL', () => {
  const long = 'x'.repeat(1 << 20);
  const rows = [
    { value: '', expected: { value: '' } },
    { value: 'a\u0000b', expected: { value: 'a' } },
    { value: '\u0000tail', expected: { value: '' } },
    { value: '€😀', expected: { value: '€😀' } },
    { value: long, expected: { value: long } },
    { value: 7, expected: 'refused' },
    { value: null, expected: 'refused' },
    { value: new String('abc'), expected: 'refused' },
  ];
  for (const row of rows) {
    assert.deepEqual(outcome(() => probe.text(row.value)), row.expected, JSON.stringify(row.value).slice(0, 20));
  }
});

test('booleans, numbers and Buffers are taken only as themselves', () => {
  const rows = [
    { getter: 'boolean', value: true, expected: { value: true } },
    { getter: 'boolean', value: false, expected: { value: false } },
    { getter: 'boolean', value: 1, expected: 'refused' },
    { getter: 'boolean', value: 'true', expected: 'refused' },
    { getter: 'boolean', value: new Boolean(true), expected: 'refused' },
    { getter: 'boolean', value: undefined, expected: 'refused' },
    { getter: 'number', value: 1.5, expected: { value: 1.5 } },
    { getter: 'number', value: -0, expected: { value: -0 } },
    { getter: 'number', value: Infinity, expected: { value: Infinity } },
    { getter: 'number', value: '1', expected: 'refused' },
    { getter: 'number', value: 1n, expected: 'refused' },
    { getter: 'number', value: null, expected: 'refused' },
    { getter: 'number', value: new Number(1), expected: 'refused' },
    { getter: 'int32', value: -7, expected: { value: -7 } },
    { getter: 'int32', value: 2.9, expected: { value: 2 } },
    { getter: 'int32', value: 2 ** 31, expected: { value: -(2 ** 31) } },
    { getter: 'int32', value: NaN, expected: { value: 0 } },
    { getter: 'int32', value: '3', expected: 'refused' },
    { getter: 'int32', value: 3n, expected: 'refused' },
    { getter: 'buffer', value: Buffer.from('abc'), expected: { value: 3 } },
    { getter: 'buffer', value: Buffer.alloc(0), expected: { value: 0 } },
    { getter: 'buffer', value: new ArrayBuffer(4), expected: 'refused' },
    { getter: 'buffer', value: 'abc', expected: 'refused' },
    { getter: 'buffer', value: [1, 2, 3], expected: 'refused' },
  ];
  for (const row of rows) {
    assert.deepEqual(outcome(() => probe[row.getter](row.value)), row.expected, `${row.getter}(${String(row.value)})`);
  }
});

test('a handle is read back only as its own kind', () => {
  const first = probe.makeHandle(true);
  const second = probe.makeHandle(false);
  assert.equal(first.kind, 'first');
  assert.deepEqual(Object.keys(first), []);
  assert.throws(() => { 'use strict'; first.kind = 'second'; }, TypeError);
  const rows = [
    { kind: true, value: first, expected: { value: 'first' } },
    { kind: false, value: second, expected: { value: 'second' } },
    { kind: false, value: first, expected: 'refused' },
    { kind: true, value: second, expected: 'refused' },
    { kind: true, value: { kind: 'first' }, expected: 'refused' },
    { kind: true, value: Object.create(first), expected: 'refused' },
    { kind: true, value: null, expected: 'refused' },
    { kind: true, value: undefined, expected: 'refused' },
    { kind: true, value: 'first', expected: 'refused' },
  ];
  for (const [i, row] of rows.entries()) {
    assert.deepEqual(outcome(() => probe.readHandle(row.kind, row.value)), row.expected, `row ${i}`);
  }
});

test('a rejected promise carries a plain Error with the message and no code', async () => {
  const error = await probe.rejectWith('The check failed.').then(() => null, (e) => e);
  assert.ok(error instanceof Error);
  assert.equal(Object.getPrototypeOf(error), Error.prototype);
  assert.equal(error.message, 'The check failed.');
  assert.equal(error.code, undefined);
});

test('the glue declares Node-API version 8', () => {
  assert.equal(probe.apiVersion(), 8);
});
