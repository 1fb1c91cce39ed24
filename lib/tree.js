'use strict';
// Tree flush and removal off the JavaScript thread (see tree-worker.js).
// The caller passes the staging handle it inspected and the identity of the
// tree; the worker re-opens the staging directory by its resolved path and
// refuses when that is no longer the same directory.
const path = require('node:path');
const { Worker } = require('node:worker_threads');

const WORKER = path.join(__dirname, 'tree-worker.js');

function treeCall(sysbridgePath, operation, staging, leaf, identity) {
  return new Promise((resolve, reject) => {
    const worker = new Worker(WORKER, {
      workerData: { sysbridgePath, stagingPath: staging.path, stagingIdentity: staging.identity, operation, leaf, identity },
    });
    let answer = null;
    worker.once('message', (message) => { answer = message; });
    worker.once('error', reject);
    worker.once('exit', (exitCode) => {
      if (answer === null) {
        reject(new Error(`the tree worker ended with code ${exitCode} before it answered`));
      } else if (answer.ok) {
        resolve();
      } else {
        const error = new Error(answer.message);
        if (answer.code !== undefined) error.code = answer.code;
        reject(error);
      }
    });
  });
}

function syncTree(sysbridgePath, staging, leaf, identity) {
  return treeCall(sysbridgePath, 'sync', staging, leaf, identity);
}

function removeTree(sysbridgePath, staging, leaf, identity) {
  return treeCall(sysbridgePath, 'remove', staging, leaf, identity);
}

module.exports = { syncTree, removeTree };
