'use strict';
// Tree flush and removal off the JavaScript thread (see tree-worker.js).
// A small pool of workers per add-on path; a flush or a whole removal goes
// to the first of them, the parts of a split removal to all. Workers are
// started on first use (or ahead, by startTreeWorkers) and kept,
// unreferenced while idle, so that neither their start nor their teardown
// lands on the event loop in the middle of an update. The caller passes a
// handle it inspected and the identity of the tree; the worker re-opens
// that directory by its resolved path and refuses when it is no longer the
// same directory.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Worker } = require('node:worker_threads');

const WORKER = path.join(__dirname, 'tree-worker.js');
// Removals in separate directories scale over several threads, up to about
// six on a desktop's file system; each worker costs its own JavaScript heap.
// One core is left to the host.
const POOL_SIZE = Math.max(1, Math.min(6, os.availableParallelism() - 1));
// A split removal wants a few parts per worker, so that one large part does
// not leave the others idle; it looks this many levels below the top.
const PARTS_PER_WORKER = 4;
const SPLIT_DEPTH = 4;
const pools = new Map();

function failure(message, code) {
  const error = new Error(message);
  if (code !== undefined) error.code = code;
  return error;
}

function poolFor(sysbridgePath) {
  if (!pools.has(sysbridgePath)) pools.set(sysbridgePath, []);
  return pools.get(sysbridgePath);
}

function startWorker(sysbridgePath, slot) {
  const pool = poolFor(sysbridgePath);
  const entry = { worker: new Worker(WORKER, { workerData: { sysbridgePath } }), pending: new Map(), next: 1 };
  entry.worker.on('message', ({ id, ok, message, code }) => {
    const request = entry.pending.get(id);
    if (!request) return;
    entry.pending.delete(id);
    if (entry.pending.size === 0) entry.worker.unref();
    if (ok) request.resolve();
    else request.reject(failure(message, code));
  });
  // A worker that dies takes its requests with it; the next call on its
  // slot starts a new one.
  const end = (error) => {
    if (pool[slot] === entry) pool[slot] = undefined;
    for (const request of entry.pending.values()) request.reject(error);
    entry.pending.clear();
  };
  entry.worker.on('error', end);
  entry.worker.on('exit', (exitCode) => end(failure(`the tree worker ended with code ${exitCode}`)));
  // Only after the listeners: a 'message' listener added later refs the
  // worker again, and one started ahead and never asked would then keep
  // the host's process from ending.
  entry.worker.unref();
  pool[slot] = entry;
  return entry;
}

function workerFor(sysbridgePath, slot) {
  return poolFor(sysbridgePath)[slot] || startWorker(sysbridgePath, slot);
}

// Starts the workers ahead of their first request, where a road knows that
// one will come after a long step of its own: their start then overlaps
// that step instead of delaying the request.
function startTreeWorkers(sysbridgePath) {
  for (let slot = 0; slot < POOL_SIZE; slot++) workerFor(sysbridgePath, slot);
}

function post(entry, request) {
  const id = entry.next++;
  return new Promise((resolve, reject) => {
    entry.pending.set(id, { resolve, reject });
    entry.worker.ref();
    entry.worker.postMessage({ id, ...request });
  });
}

function treeCall(sysbridgePath, operation, directory, leaf, identity) {
  return post(workerFor(sysbridgePath, 0),
    { directoryPath: directory.path, directoryIdentity: directory.identity, operation, leaf, identity });
}

function syncTree(sysbridgePath, staging, leaf, identity) {
  return treeCall(sysbridgePath, 'sync', staging, leaf, identity);
}

function removeTree(sysbridgePath, staging, leaf, identity) {
  return treeCall(sysbridgePath, 'remove', staging, leaf, identity);
}

// --- a removal split into parts ----------------------------------------
//
// The parts are disjoint subtrees of the tree, each named by its parent
// directory (resolved path and identity) and its own identity, read by the
// main thread through a handle pinned on that parent. Each is removed by
// the unchanged native removal in a worker, which refuses unless the parent
// it opens is the one inspected and the subtree still has its identity. The
// split is only a speed-up: the caller then removes the whole tree as it
// would have without it, and that removal finds only what is left.

function identityOf(status) {
  return `${BigInt.asUintN(32, status.dev)}:${status.ino}`;
}

// The native removal wants a private handle on a part's parent, and the
// old tree's directories are usually open to the group and others. The
// tree lies in the private staging directory, where nobody else reaches it,
// and is being removed: taking those bits from a directory changes nothing
// anyone can see. The mode is changed through a descriptor whose identity
// is the one inspected, never by a name that could lead elsewhere. A
// directory of another owner cannot be made private and is left whole.
function makePrivate(directory) {
  let descriptor = -1;
  try {
    descriptor = fs.openSync(directory.path, fs.constants.O_RDONLY | fs.constants.O_DIRECTORY | fs.constants.O_NOFOLLOW);
    const status = fs.fstatSync(descriptor, { bigint: true });
    if (identityOf(status) !== directory.identity || Number(status.uid) !== process.geteuid()) return false;
    const mode = Number(status.mode) & 0o7777;
    if ((mode & 0o077) !== 0) fs.fchmodSync(descriptor, mode & ~0o077);
    return true;
  } catch {
    return false;
  } finally {
    if (descriptor !== -1) fs.closeSync(descriptor);
  }
}

// The subdirectories of a directory as parts, or null when the directory
// is better removed whole: it cannot be pinned as inspected, cannot be made
// private, or holds more other entries than subdirectories (those would be
// left to the final, single-threaded removal).
function splitDirectory(bridge, directory) {
  let handle = null;
  try {
    handle = bridge.openMacUpdateDirectory(directory.path, false);
    if (handle.identity !== directory.identity) return null;
    const entries = fs.readdirSync(handle.path, { withFileTypes: true });
    const names = entries.filter((entry) => entry.isDirectory()).map((entry) => entry.name);
    if (names.length === 0 || names.length < entries.length - names.length) return null;
    if (!makePrivate(directory)) return null;
    const parts = [];
    for (const leaf of names) {
      let identity = null;
      try { identity = bridge.inspectMacUpdateDirectory(handle, leaf); } catch { /* no longer a directory */ }
      if (identity === null) continue;
      parts.push({ path: path.join(handle.path, leaf), identity, parentPath: handle.path, parentIdentity: handle.identity, leaf });
    }
    return parts;
  } catch {
    return null;
  } finally {
    if (handle !== null) bridge.closeMacUpdateDirectory(handle);
  }
}

// Splits the tree `leaf` (of the given identity) beneath the staging handle
// level by level until there are enough parts for the pool or the depth is
// reached. A part that cannot be split further stays whole.
function splitTree(bridge, staging, leaf, identity, wanted = POOL_SIZE * PARTS_PER_WORKER) {
  if (bridge.inspectMacUpdateDirectory(staging, leaf) !== identity) return [];
  const top = { path: path.join(staging.path, leaf), identity };
  const whole = [];
  let level = [top];
  for (let depth = 0; depth < SPLIT_DEPTH && level.length > 0; depth++) {
    if (level[0] !== top && whole.length + level.length >= wanted) break;
    const next = [];
    for (const directory of level) {
      const parts = splitDirectory(bridge, directory);
      if (parts !== null) next.push(...parts);
      else if (directory !== top) whole.push(directory);
    }
    level = next;
  }
  return [...whole, ...level];
}

// Removes the parts over the pool, each worker taking the next part when it
// is done. Never rejects: resolves with how many parts were removed and the
// errors of those that were refused. A worker that dies takes no more
// parts; what it leaves stays for the final removal.
async function removeParts(sysbridgePath, parts) {
  const queue = [...parts];
  const outcome = { removed: 0, refused: [] };
  const drain = async (slot) => {
    const entry = workerFor(sysbridgePath, slot);
    while (queue.length > 0) {
      const part = queue.shift();
      try {
        await post(entry, {
          directoryPath: part.parentPath, directoryIdentity: part.parentIdentity, operation: 'remove',
          leaf: part.leaf, identity: part.identity,
        });
        outcome.removed++;
      } catch (error) {
        outcome.refused.push(error);
        if (poolFor(sysbridgePath)[slot] !== entry) return;
      }
    }
  };
  const slots = Math.min(POOL_SIZE, parts.length);
  await Promise.all(Array.from({ length: slots }, (unused, slot) => drain(slot)));
  return outcome;
}

// Removes the tree `leaf` beneath the staging handle: its parts at once
// over the pool, then the whole tree by one removal, which alone decides
// the outcome. Resolves with what the split did, for the caller's log.
async function removeTreeInParts(bridge, sysbridgePath, staging, leaf, identity) {
  let outcome = { removed: 0, refused: [] };
  try {
    const parts = splitTree(bridge, staging, leaf, identity);
    if (parts.length > 1) outcome = await removeParts(sysbridgePath, parts);
  } catch (error) {
    outcome.refused.push(error);
  }
  await removeTree(sysbridgePath, staging, leaf, identity);
  return outcome;
}

// Ends every tree worker (a host that unloads the library, a test that
// wants no thread left): resolves when they have exited. A request still
// pending is rejected; the next call starts a new worker.
async function closeTreeWorkers() {
  const ending = [...pools.values()].flatMap((pool) => pool.filter(Boolean).map((entry) => entry.worker.terminate()));
  await Promise.all(ending);
}

module.exports = {
  POOL_SIZE, startTreeWorkers, syncTree, removeTree, splitTree, removeParts, removeTreeInParts, closeTreeWorkers,
};
