// Types of corvantis-native/sysbridge imported as an ES module.
export * from '../packages/daemon-management/index.js';
