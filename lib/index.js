'use strict';
// corvantis-native: install an update with one call, recover from a crash
// with another, relaunch into the new version. The add-ons themselves are
// reachable as corvantis-native/sysbridge and corvantis-native/menubadge.
const { installUpdate } = require('./install.js');
const { recoverUpdate } = require('./recover.js');
const { relaunch, adoptUpdateLease } = require('./relaunch.js');
const { CODES, UpdateError } = require('./errors.js');
const { CHANNEL } = require('./reporter.js');

module.exports = {
  installUpdate,
  recoverUpdate,
  relaunch,
  adoptUpdateLease,
  UpdateError,
  codes: Object.keys(CODES),
  diagnosticsChannel: CHANNEL,
};
