'use strict';
// Modes of what comes out: nothing extracted is writable by group or
// others, and every directory is its owner's to list, enter and empty,
// whatever the entry says, wherever the root's entry comes, whatever
// zipper wrote the archive and whatever umask the host has.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { unzipPath } = require('../../../scripts/lib/native.js');
const { NOBODY, readableNativeDir, runAsUser } = require('../../../scripts/lib/other-user.js');
const { inScratch, makeArchive, makeStaging, argumentsFor } = require('./fixtures.js');

const dir = (name, mode, extra = {}) => ({ name: `Corvantis.app/${name}/`, kind: 'dir', mode, ...extra });
const file = (name, mode, extra = {}) => ({ name: `Corvantis.app/${name}`, data: 'x\n', mode, ...extra });

// [name below Corvantis.app, entry (or none for a parent the writer
// makes), expected mode]
const rows = [
  ['file 0666', file('file-666', 0o666), 0o644],
  ['file 0777', file('file-777', 0o777), 0o755],
  ['file 0646', file('file-646', 0o646), 0o644],
  ['file 0600 stays', file('file-600', 0o600), 0o600],
  ['file 0000 stays', file('file-000', 0o000), 0o000],
  ['directory 0777', dir('dir-777', 0o777), 0o755],
  ['directory 0555', dir('dir-555', 0o555), 0o755],
  ['directory 0000', dir('dir-000', 0o000), 0o700],
  ['directory 0770', dir('dir-770', 0o770), 0o750],
  ['directory 0700 stays', dir('dir-700', 0o700), 0o700],
  ['parent made for a file under umask 000', null, 0o755, 'implicit'],
  ['file of a non-Unix zipper', file('dos-file', undefined, { system: 'dos' }), 0o644],
  ['directory of a non-Unix zipper', dir('dos-dir', undefined, { system: 'dos' }), 0o755],
];

test('extracted modes', inScratch(async (scratch, t) => {
  const entries = [
    file('implicit/inside', 0o644),
    ...rows.map((row) => row[1]).filter(Boolean),
    // Listed last, after the writer made the root as a parent, and 0777.
    { name: 'Corvantis.app/', kind: 'dir', mode: 0o777 },
  ];
  const archive = makeArchive(path.join(scratch, 'update.zip'), entries);
  const staging = makeStaging(scratch);
  const result = spawnSync('sh', ['-c', 'umask 000; exec "$0" "$@"', unzipPath, ...argumentsFor(archive, staging)],
    { encoding: 'utf8' });
  assert.deepEqual([result.status, result.stdout, result.stderr], [0, '', '']);

  const modeOf = (name) => fs.lstatSync(path.join(staging, 'Corvantis.app', name)).mode & 0o7777;
  await t.test('root listed late as 0777', () => {
    assert.equal((fs.lstatSync(path.join(staging, 'Corvantis.app')).mode & 0o7777).toString(8), '755');
  });
  for (const [what, entry, expected, implicit] of rows) {
    await t.test(what, () => {
      const name = implicit || entry.name.slice('Corvantis.app/'.length).replace(/\/$/, '');
      assert.equal(modeOf(name).toString(8), expected.toString(8));
    });
  }
}));

// An unprivileged host must be able to throw away whatever it extracted:
// a 0555 directory could not be emptied by its owner.
test('a tree extracted from read-only directories is removable by the user who extracted it', inScratch(async (scratch) => {
  fs.chmodSync(scratch, 0o755);
  const archive = makeArchive(path.join(scratch, 'update.zip'), [
    { name: 'Corvantis.app/', kind: 'dir', mode: 0o555 },
    { name: 'Corvantis.app/Contents/', kind: 'dir', mode: 0o555 },
    { name: 'Corvantis.app/Contents/Resources/', kind: 'dir', mode: 0o555 },
    { name: 'Corvantis.app/Contents/Resources/data', data: 'x', mode: 0o444 },
  ]);
  fs.chownSync(archive, NOBODY, NOBODY);
  const staging = makeStaging(scratch);
  fs.chownSync(staging, NOBODY, NOBODY);

  const result = spawnSync(path.join(readableNativeDir(), 'corvantis-unzip'), argumentsFor(archive, staging),
    { uid: NOBODY, gid: NOBODY, encoding: 'utf8' });
  assert.deepEqual([result.status, result.stdout, result.stderr], [0, '', '']);
  const bundle = path.join(staging, 'Corvantis.app');
  const removal = runAsUser(`require('fs').rmSync(${JSON.stringify(bundle)}, { recursive: true });
    console.log(JSON.stringify('removed'));`);
  assert.equal(removal.value, 'removed', removal.stderr);
  assert.deepEqual(fs.readdirSync(staging), []);
}));
