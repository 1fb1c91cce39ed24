'use strict';
// The download's writer: hashes and writes the batches the main thread
// hands over, in the order given, while the main thread decrypts the next
// ones. Messages: { write: ArrayBuffer, position }, { restart: true }
// (truncate and hash anew), { finish: true } (answered with the digest).
// The first failure is answered and ends the work.
const fs = require('node:fs');
const crypto = require('node:crypto');
const { parentPort, workerData } = require('node:worker_threads');

const { descriptor } = workerData;
let hash = crypto.createHash('sha256');
let failed = false;

function writeAllAt(bytes, position) {
  for (let done = 0; done < bytes.length;) {
    const written = fs.writeSync(descriptor, bytes, done, bytes.length - done, position + done);
    if (written === 0) throw new Error('no progress writing the download');
    done += written;
  }
}

function handle(message) {
  if (message.write) {
    const bytes = Buffer.from(message.write);
    hash.update(bytes);
    writeAllAt(bytes, message.position);
    parentPort.postMessage({ written: bytes.length });
  } else if (message.restart) {
    fs.ftruncateSync(descriptor, 0);
    hash = crypto.createHash('sha256');
  } else if (message.finish) {
    parentPort.postMessage({ digest: hash.digest('hex') });
  }
}

parentPort.on('message', (message) => {
  if (failed) return;
  try {
    handle(message);
  } catch (error) {
    failed = true;
    parentPort.postMessage({ error: error.message, code: error.code });
  }
});
