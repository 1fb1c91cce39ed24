'use strict';
// corvantis-native/sysbridge: the host add-on, from the package's folder.
module.exports = require('./native.js').loadAddon('sysbridge');
