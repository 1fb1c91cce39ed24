// Types of corvantis-native imported as an ES module: the same declarations
// as the CommonJS entry's.
export * from './index.js';
