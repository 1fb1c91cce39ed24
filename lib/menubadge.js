'use strict';
// corvantis-native/menubadge: the tray status add-on, from the package's folder.
module.exports = require('./native.js').loadAddon('menubadge');
