'use strict';
// Tree flush and removal off the JavaScript thread (see tree-worker.js).
// One worker per add-on path serves the requests in turn; it is started on
// first use and kept, unreferenced while idle, so that neither its start nor
// its teardown lands on the event loop in the middle of an update. The
// caller passes the staging handle it inspected and the identity of the
// tree; the worker re-opens the staging directory by its resolved path and
// refuses when that is no longer the same directory.
const path = require('node:path');
const { Worker } = require('node:worker_threads');

const WORKER = path.join(__dirname, 'tree-worker.js');
const workers = new Map();

function failure(message, code) {
  const error = new Error(message);
  if (code !== undefined) error.code = code;
  return error;
}

function startWorker(sysbridgePath) {
  const entry = { worker: new Worker(WORKER, { workerData: { sysbridgePath } }), pending: new Map(), next: 1 };
  entry.worker.unref();
  entry.worker.on('message', ({ id, ok, message, code }) => {
    const request = entry.pending.get(id);
    if (!request) return;
    entry.pending.delete(id);
    if (entry.pending.size === 0) entry.worker.unref();
    if (ok) request.resolve();
    else request.reject(failure(message, code));
  });
  // A worker that dies takes its requests with it; the next call starts a new one.
  const end = (error) => {
    workers.delete(sysbridgePath);
    for (const request of entry.pending.values()) request.reject(error);
    entry.pending.clear();
  };
  entry.worker.on('error', end);
  entry.worker.on('exit', (exitCode) => end(failure(`the tree worker ended with code ${exitCode}`)));
  workers.set(sysbridgePath, entry);
  return entry;
}

function workerFor(sysbridgePath) {
  return workers.get(sysbridgePath) || startWorker(sysbridgePath);
}

// Starts the worker ahead of its first request, where a road knows that
// one will come after a long step of its own: the start then overlaps that
// step instead of delaying the request.
function startTreeWorker(sysbridgePath) {
  workerFor(sysbridgePath);
}

function treeCall(sysbridgePath, operation, staging, leaf, identity) {
  const entry = workerFor(sysbridgePath);
  const id = entry.next++;
  return new Promise((resolve, reject) => {
    entry.pending.set(id, { resolve, reject });
    entry.worker.ref();
    entry.worker.postMessage({ id, stagingPath: staging.path, stagingIdentity: staging.identity, operation, leaf, identity });
  });
}

function syncTree(sysbridgePath, staging, leaf, identity) {
  return treeCall(sysbridgePath, 'sync', staging, leaf, identity);
}

function removeTree(sysbridgePath, staging, leaf, identity) {
  return treeCall(sysbridgePath, 'remove', staging, leaf, identity);
}

// Ends every tree worker (a host that unloads the library, a test that
// wants no thread left): resolves when they have exited. A request still
// pending is rejected; the next call starts a new worker.
async function closeTreeWorkers() {
  const ending = [...workers.values()].map((entry) => entry.worker.terminate());
  await Promise.all(ending);
}

module.exports = { startTreeWorker, syncTree, removeTree, closeTreeWorkers };
