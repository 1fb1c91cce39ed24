'use strict';
// The worker that flushes or removes trees beneath the staging directory,
// so that a walk of tens of thousands of names never holds the host's event
// loop. Handles cannot cross threads: this worker loads the add-on itself
// and, for each request, opens its own private handle on the staging
// directory and goes on only when that handle pins the directory the main
// thread inspected. The tree's own identity is compared by the native call.
const { parentPort, workerData } = require('node:worker_threads');

const sysbridge = require(workerData.sysbridgePath);

function run({ stagingPath, stagingIdentity, operation, leaf, identity }) {
  const staging = sysbridge.openMacUpdateDirectory(stagingPath, true);
  try {
    if (staging.identity !== stagingIdentity) {
      const error = new Error(`the staging directory is now ${staging.identity}, not ${stagingIdentity}`);
      error.code = 'ERR_UPDATE_STAGING_MOVED';
      throw error;
    }
    if (operation === 'sync') sysbridge.syncMacUpdateTree(staging, leaf, identity);
    else if (operation === 'remove') sysbridge.removeMacUpdateTree(staging, leaf, identity);
    else throw new Error(`unknown tree operation ${operation}`);
  } finally {
    sysbridge.closeMacUpdateDirectory(staging);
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
