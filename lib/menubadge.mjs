// corvantis-native/menubadge as an ES module: the add-on's functions, named
// one by one. lib/test/esm.test.js compares this list with the add-on.
import menubadge from './menubadge.js';

export const {
  configureTrayStatus,
  expectTrayStatus,
  updateTrayStatus,
} = menubadge;
