'use strict';
// The one way a benchmark states its result: the ratio to its baseline
// beside the target it must meet. scripts/bench collects these lines and
// ends with one pass/fail line for the whole run.
const os = require('node:os');

// Prints "ratio NAME: R (target ≤ T, N cores) pass|FAIL" and returns whether
// the target was met. A benchmark calls it last, once per figure it owns.
function reportRatio(name, ratio, target) {
  const met = Number.isFinite(ratio) && ratio <= target;
  console.log(`ratio ${name}: ${ratio.toFixed(3)} (target ≤ ${target}, ` +
    `${os.availableParallelism()} cores) ${met ? 'pass' : 'FAIL'}`);
  return met;
}

module.exports = { reportRatio };
