'use strict';
// verifyMacBundle's verdict as a word, for tables of expected verdicts:
// 'accepted', or 'rejected' with the one fixed rejection error and no code.
const assert = require('node:assert/strict');

const REJECTION = 'The macOS update does not match the required signed application, version or architecture.';

async function outcome(promise) {
  try {
    await promise;
    return 'accepted';
  } catch (error) {
    assert.equal(error.message, REJECTION);
    assert.equal(error.code, undefined);
    return 'rejected';
  }
}

module.exports = { REJECTION, outcome };
