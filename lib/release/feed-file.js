'use strict';
// DIR/feed.json on the release machine: read back (checked with the keys
// that signed it, so that a publication never builds on a feed someone
// else edited) and replaced atomically, so that a mirror or reader sees
// the old feed or the new one, never half of either.
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const feed = require('../feed.js');
const { publicKeyText } = require('./signing.js');

const FEED_FILE = 'feed.json';
const DAY = 86400000;

function feedPath(dir) {
  return path.join(dir, FEED_FILE);
}

// The payload of DIR/feed.json signed by publicKeys, or null when there is none.
function readFeed(dir, publicKeys, threshold = 1) {
  let bytes;
  try {
    bytes = fs.readFileSync(feedPath(dir));
  } catch (error) {
    if (error.code === 'ENOENT') return null;
    throw error;
  }
  return feed.verifiedPayload(bytes, publicKeys, threshold);
}

function readOwnFeed(dir, privateKey) {
  return readFeed(dir, [publicKeyText(privateKey)]);
}

// Whole seconds: the feed's times have no use for less.
function instant(time) {
  return new Date(Math.floor(time / 1000) * 1000).toISOString().replace('.000Z', 'Z');
}

function expiry(now, days) {
  return instant(now + days * DAY);
}

// Signs the payload and renames it over DIR/feed.json after a flush.
function writeFeed(dir, payload, privateKey) {
  const envelope = feed.signEnvelope(Buffer.from(JSON.stringify(payload)), [privateKey]);
  const bytes = Buffer.from(`${JSON.stringify(envelope, null, 1)}\n`);
  if (bytes.length > feed.LIMITS.feedBytes) {
    throw new Error(`${feedPath(dir)}: the feed would be ${bytes.length} bytes, above the ${feed.LIMITS.feedBytes} a client reads`);
  }
  const temporary = path.join(dir, `.${FEED_FILE}.${crypto.randomBytes(6).toString('hex')}`);
  const descriptor = fs.openSync(temporary, 'wx', 0o644);
  try {
    fs.writeFileSync(descriptor, bytes);
    fs.fsyncSync(descriptor);
  } finally {
    fs.closeSync(descriptor);
  }
  fs.renameSync(temporary, feedPath(dir));
  const directory = fs.openSync(dir, 'r');
  try {
    fs.fsyncSync(directory);
  } finally {
    fs.closeSync(directory);
  }
  return bytes;
}

module.exports = { FEED_FILE, feedPath, readFeed, readOwnFeed, writeFeed, instant, expiry };
