'use strict';
// The extractor admits exactly the trees that syncMacUpdateTree and
// removeMacUpdateTree can walk: at the depth and name limits the tree
// extracts, flushes and goes away again; one level or one name more,
// parents that the writer makes counted, is refused before it is written.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { sysbridgePath } = require('../../../scripts/lib/native.js');
const {
  EXTRACTION_LINE, inScratch, makeArchive, makeStaging, argumentsFor, runUnzip,
} = require('./fixtures.js');

const sysbridge = require(sysbridgePath);

const ROOT = { name: 'Corvantis.app/', kind: 'dir' };
const levels = (count) => 'd/'.repeat(count);
// A file t and links to it fill the directory "d", which no entry lists.
const namesUnderD = (links, last) => [
  ROOT,
  { name: 'Corvantis.app/d/t', data: 'target\n' },
  { bulk: 'Corvantis.app/d/l', count: links, kind: 'symlink', data: 't' },
  ...(last ? [last] : []),
];

const rows = [
  {
    name: 'directories 64 levels below the root, a file in the deepest',
    entries: [ROOT, { name: `Corvantis.app/${levels(64)}`, kind: 'dir' }, { name: `Corvantis.app/${levels(64)}f`, data: 'x' }],
    extracts: true,
  },
  {
    name: 'a directory 65 levels below the root',
    entries: [ROOT, { name: `Corvantis.app/${levels(65)}`, kind: 'dir' }],
    extracts: false,
    absent: `Corvantis.app/${levels(65)}`,
  },
  {
    name: 'a file whose parents reach 65 levels below the root',
    entries: [ROOT, { name: `Corvantis.app/${levels(65)}f`, data: 'x' }],
    extracts: false,
    absent: 'Corvantis.app/d',
  },
  {
    // 65536 entries, 65536 names below the root: "d", "t" and the links.
    name: '65536 names, one of them a parent no entry lists',
    entries: namesUnderD(65534),
    extracts: true,
  },
  {
    // Still 65536 entries, but "e" is one more name that no entry lists.
    name: '65537 names, two of them parents no entry lists',
    entries: namesUnderD(65533, { name: 'Corvantis.app/d/e/f', data: 'x' }),
    extracts: false,
    absent: 'Corvantis.app/d/e',
  },
];

test('tree limits shared with the tree walkers', async (t) => {
  for (const row of rows) {
    await t.test(row.name, { timeout: 300000 }, inScratch(async (dir) => {
      const archive = makeArchive(path.join(dir, 'update.zip'), row.entries);
      const staging = makeStaging(dir);
      const result = runUnzip(argumentsFor(archive, staging), { timeout: 240000 });
      if (!row.extracts) {
        assert.deepEqual([result.status, result.stdout, result.stderr], [1, '', EXTRACTION_LINE]);
        assert.equal(fs.existsSync(path.join(staging, row.absent)), false, `${row.absent} was written`);
        return;
      }
      assert.deepEqual([result.status, result.stdout, result.stderr], [0, '', '']);
      const handle = sysbridge.openMacUpdateDirectory(staging, true);
      const identity = sysbridge.inspectMacUpdateDirectory(handle, 'Corvantis.app');
      sysbridge.syncMacUpdateTree(handle, 'Corvantis.app', identity);
      sysbridge.removeMacUpdateTree(handle, 'Corvantis.app', identity);
      sysbridge.closeMacUpdateDirectory(handle);
      assert.deepEqual(fs.readdirSync(staging), []);
    }));
  }
});
