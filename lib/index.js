'use strict';
// corvantis-native: stage an update while the application runs and install
// it at quit (or both at once), recover from a crash, relaunch into the new
// version. The add-ons themselves are reachable as corvantis-native/sysbridge
// and corvantis-native/menubadge.
const { stageUpdate, installStagedUpdate, installUpdate } = require('./install.js');
const { recoverUpdate } = require('./recover.js');
const { relaunch, adoptUpdateLease, releaseUpdateLease } = require('./relaunch.js');
const { CODES, UpdateError } = require('./errors.js');
const { CHANNEL } = require('./reporter.js');
const { checkForUpdate, downloadUpdate, updateFromFeed } = require('./update-from-feed.js');

module.exports = {
  stageUpdate,
  installStagedUpdate,
  installUpdate,
  recoverUpdate,
  relaunch,
  adoptUpdateLease,
  releaseUpdateLease,
  UpdateError,
  codes: Object.keys(CODES),
  diagnosticsChannel: CHANNEL,
  checkForUpdate,
  downloadUpdate,
  updateFromFeed,
};
