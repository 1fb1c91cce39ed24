// corvantis-native/sysbridge as an ES module: the add-on's functions, named
// one by one. lib/test/esm.test.js compares this list with the add-on.
import sysbridge from './sysbridge.js';

export const {
  acquireLock,
  releaseLock,
  guardParent,
  replaceProcess,
  applicationMemory,
  verifyMacBundle,
  openMacUpdateDirectory,
  closeMacUpdateDirectory,
  removeEmptyMacUpdateDirectory,
  syncMacUpdateDirectory,
  syncMacUpdateTree,
  removeMacUpdateTree,
  inspectMacUpdateDirectory,
  readMacUpdateRecord,
  removeMacUpdateRecord,
  writeMacUpdateRecord,
  exchangeMacUpdateDirectories,
  publishMacUpdateDirectory,
  acquireMacUpdateLease,
  adoptMacUpdateLease,
  prepareMacUpdateLeaseExec,
  cancelMacUpdateLeaseExec,
  releaseMacUpdateLease,
  validateMacUpdateLease,
} = sysbridge;
