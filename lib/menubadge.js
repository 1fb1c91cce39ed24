'use strict';
// corvantis-native/menubadge: the tray status add-on, from the package's
// folder, as a module whose exports Object.keys lists.
const native = require('./native.js');

module.exports = native.moduleObject(native.loadAddon('menubadge'));
