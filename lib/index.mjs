// corvantis-native as an ES module: the CommonJS library's exports, named
// one by one, so that `import { installUpdate } from 'corvantis-native'`
// finds each of them (Node cannot see names assigned to module.exports as
// an object). lib/test/esm.test.js compares this list with index.js.
import library from './index.js';

export const {
  stageUpdate,
  installStagedUpdate,
  installUpdate,
  recoverUpdate,
  relaunch,
  adoptUpdateLease,
  releaseUpdateLease,
  UpdateError,
  codes,
  diagnosticsChannel,
  checkForUpdate,
  downloadUpdate,
  updateFromFeed,
} = library;
