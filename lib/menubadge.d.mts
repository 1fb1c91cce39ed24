// Types of corvantis-native/menubadge imported as an ES module.
export * from '../desktop/index.js';
