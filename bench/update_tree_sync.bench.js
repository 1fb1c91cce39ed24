'use strict';
// syncMacUpdateTree against a plain Python walk that opens and fsyncs
// every regular file and directory of the same 65536-name tree, bottom-up,
// and the directory holding it. Both run on the same tree, whose data has
// been written back first, taking turns. Prints both medians; the last
// line is the ratio, where at most 1.1 is the target.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { sysbridgePath } = require('../scripts/lib/native.js');
const { buildBenchTree, describe, median } = require('../packages/daemon-management/test/update_bench_tree.js');

const sysbridge = require(sysbridgePath);
const { reportRatio } = require('./lib/report');
const ROUNDS = 3;
const WALK = path.join(__dirname, '..', 'packages', 'daemon-management', 'test', 'update_fsync_walk.py');

const contenders = {
  'python os.fsync walk': (root, tree) => {
    const result = spawnSync('python3', [WALK, tree], { encoding: 'utf8' });
    if (result.status !== 0) throw new Error(`walk failed: ${result.stderr}`);
    return Number(result.stdout.trim());
  },
  syncMacUpdateTree: (root, tree) => {
    const handle = sysbridge.openMacUpdateDirectory(root, true);
    const identity = sysbridge.inspectMacUpdateDirectory(handle, path.basename(tree));
    const start = process.hrtime.bigint();
    sysbridge.syncMacUpdateTree(handle, path.basename(tree), identity);
    const time = Number(process.hrtime.bigint() - start) / 1e6;
    sysbridge.closeMacUpdateDirectory(handle);
    return time;
  },
};

function main() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'corvantis-bench-sync-'));
  fs.chmodSync(root, 0o700);
  try {
    const tree = path.join(root, 'tree');
    console.log(describe(buildBenchTree(tree)));
    console.log(`file system: ${spawnSync('findmnt', ['-n', '-o', 'FSTYPE,OPTIONS', '-T', root], { encoding: 'utf8' }).stdout.trim()}`);
    spawnSync('sync');
    const names = Object.keys(contenders);
    const times = Object.fromEntries(names.map((name) => [name, []]));
    for (let round = 0; round < ROUNDS; round++) {
      for (const name of round % 2 ? [...names].reverse() : names) times[name].push(contenders[name](root, tree));
    }
    for (const name of names) {
      console.log(`${name}: median ${median(times[name]).toFixed(1)} ms (runs ${times[name].map((t) => t.toFixed(0)).join(', ')} ms)`);
    }
    const ratio = median(times.syncMacUpdateTree) / median(times['python os.fsync walk']);
    reportRatio('syncMacUpdateTree / python os.fsync walk', ratio, 1.1);
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
}

main();
