'use strict';
// The worker that flushes or removes trees beneath the staging directory,
// or removes one part of a tree beneath a directory of it, so that a walk
// of tens of thousands of names never holds the host's event loop. Handles
// cannot cross threads: this worker loads the add-on itself and, for each
// request, opens its own private handle on the directory and goes on only
// when that handle pins the directory the main thread inspected, found at
// the same resolved path. The tree's own identity is compared by the
// native call.
const { parentPort, workerData } = require('node:worker_threads');

const sysbridge = require(workerData.sysbridgePath);

function run({ directoryPath, directoryIdentity, operation, leaf, identity }) {
  const directory = sysbridge.openMacUpdateDirectory(directoryPath, true);
  try {
    if (directory.identity !== directoryIdentity || directory.path !== directoryPath) {
      const error = new Error(`${directoryPath} is now ${directory.identity} at ${directory.path}, not ${directoryIdentity}`);
      error.code = 'ERR_UPDATE_STAGING_MOVED';
      throw error;
    }
    if (operation === 'sync') sysbridge.syncMacUpdateTree(directory, leaf, identity);
    else if (operation === 'remove') sysbridge.removeMacUpdateTree(directory, leaf, identity);
    else throw new Error(`unknown tree operation ${operation}`);
  } finally {
    sysbridge.closeMacUpdateDirectory(directory);
  }
}

parentPort.on('message', (request) => {
  try {
    run(request);
    parentPort.postMessage({ id: request.id, ok: true });
  } catch (error) {
    parentPort.postMessage({ id: request.id, ok: false, message: error.message, code: error.code });
  }
});
