'use strict';
// removeMacUpdateTree against `rm -rf` on the same 65536-name tree, each
// run on a fresh copy of one template whose data has been written back
// first, the two taking turns. Prints both medians; the last line is the
// ratio, where at most 1.3 is the target.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { sysbridgePath } = require('../scripts/lib/native.js');
const { buildBenchTree, describe, median } = require('../packages/daemon-management/test/update_bench_tree.js');

const sysbridge = require(sysbridgePath);
const { reportRatio } = require('./lib/report');
const ROUNDS = 3;

function milliseconds(start) {
  return Number(process.hrtime.bigint() - start) / 1e6;
}

function freshCopy(template, tree) {
  const copied = spawnSync('cp', ['-a', template, tree]);
  if (copied.status !== 0) throw new Error(`cp failed: ${copied.stderr}`);
  spawnSync('sync');
}

const contenders = {
  'rm -rf': (root, tree) => {
    const start = process.hrtime.bigint();
    const result = spawnSync('rm', ['-rf', tree]);
    const time = milliseconds(start);
    if (result.status !== 0 || fs.existsSync(tree)) throw new Error('rm -rf failed');
    return time;
  },
  removeMacUpdateTree: (root, tree) => {
    const handle = sysbridge.openMacUpdateDirectory(root, true);
    const identity = sysbridge.inspectMacUpdateDirectory(handle, path.basename(tree));
    const start = process.hrtime.bigint();
    sysbridge.removeMacUpdateTree(handle, path.basename(tree), identity);
    const time = milliseconds(start);
    sysbridge.closeMacUpdateDirectory(handle);
    return time;
  },
};

function main() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'corvantis-bench-remove-'));
  fs.chmodSync(root, 0o700);
  try {
    const template = path.join(root, 'template');
    console.log(describe(buildBenchTree(template)));
    console.log(`file system: ${spawnSync('findmnt', ['-n', '-o', 'FSTYPE,OPTIONS', '-T', root], { encoding: 'utf8' }).stdout.trim()}`);
    const times = { 'rm -rf': [], removeMacUpdateTree: [] };
    const names = Object.keys(contenders);
    for (let round = 0; round < ROUNDS; round++) {
      for (const name of round % 2 ? [...names].reverse() : names) {
        const tree = path.join(root, 'tree');
        freshCopy(template, tree);
        times[name].push(contenders[name](root, tree));
      }
    }
    for (const name of names) {
      console.log(`${name}: median ${median(times[name]).toFixed(1)} ms (runs ${times[name].map((t) => t.toFixed(0)).join(', ')} ms)`);
    }
    const ratio = median(times.removeMacUpdateTree) / median(times['rm -rf']);
    reportRatio('removeMacUpdateTree / rm -rf', ratio, 1.3);
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
}

main();
