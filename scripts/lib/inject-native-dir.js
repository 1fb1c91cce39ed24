'use strict';
// Preloaded by scripts/test and scripts/bench into every Node process they
// start (NODE_OPTIONS=--require): points the library under test at the
// build that CORVANTIS_NATIVE_DIR names, in the test files and in every
// process they start in turn.
require('./native.js');
