'use strict';
// Authenticated archives that break one extraction rule each. Every one must
// fail with the extraction line, and nothing may appear outside the staging
// directory, nor anything but Corvantis.app inside it.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { makeScratch, removeScratch } = require('../../../scripts/lib/scratch.js');
const {
  EXTRACTION_LINE, inScratch, makeArchive, makeArchives, makeStaging, argumentsFor, runUnzip, snapshot,
} = require('./fixtures.js');

const ROOT = { name: 'Corvantis.app/', kind: 'dir' };
const CONTENTS = { name: 'Corvantis.app/Contents/', kind: 'dir' };
const PLIST = { name: 'Corvantis.app/Contents/Info.plist', data: '<plist/>\n' };
const file = (name, data = 'payload\n', extra = {}) => ({ name, data, ...extra });
const link = (name, target) => ({ name, kind: 'symlink', data: target });

// entries(dir) gives the archive's entries; dir is the parent of the
// staging directory, where an escape would land. present and absent name
// paths below the staging directory that must or must not exist afterwards,
// to show where the extraction stopped.
const cases = [
  // Names.
  { name: 'traversal out of the bundle', entries: () => [ROOT, file('Corvantis.app/../escaped')] },
  { name: 'traversal from the top', entries: () => [file('../escaped')] },
  { name: 'traversal deep in the bundle', entries: () => [ROOT, CONTENTS, file('Corvantis.app/Contents/../../../escaped')] },
  { name: 'absolute name', entries: (dir) => [file(path.join(dir, 'escaped'))] },
  { name: 'absolute name of the bundle', entries: (dir) => [file(path.join(dir, 'staging', 'Corvantis.app', 'x'))] },
  { name: 'name outside the bundle', entries: () => [ROOT, file('Other.app/escaped')] },
  { name: 'sibling "Corvantis.appx"', entries: () => [ROOT, file('Corvantis.appx/escaped')] },
  { name: 'sibling "Corvantis.app.old"', entries: () => [file('Corvantis.app.old/Contents/escaped')] },
  { name: 'regular file named Corvantis.app', entries: () => [file('Corvantis.app')] },
  { name: 'symbolic link named Corvantis.app', entries: () => [link('Corvantis.app', 'Contents')] },
  { name: 'backslash in a name', entries: () => [ROOT, file('Corvantis.app\\..\\..\\escaped')] },
  { name: 'colon in a name', entries: () => [ROOT, file('Corvantis.app/Contents:escaped')] },
  { name: 'empty component', entries: () => [ROOT, file('Corvantis.app//escaped')] },
  { name: 'dot component', entries: () => [ROOT, file('Corvantis.app/./escaped')] },
  { name: 'name of 1024 bytes', entries: () => [ROOT, file('Corvantis.app/' + 'a'.repeat(200) + '/' + 'b'.repeat(809))] },
  // Duplicates.
  {
    name: 'same file twice',
    entries: () => [ROOT, CONTENTS, PLIST, file(PLIST.name, 'replaced\n')],
    present: [PLIST.name],
  },
  {
    name: 'directory with and without its trailing slash',
    entries: () => [ROOT, CONTENTS, { name: 'Corvantis.app/Contents', kind: 'dir' }],
  },
  { name: 'bundle root twice', entries: () => [ROOT, CONTENTS, ROOT] },
  {
    name: 'file listed again as a directory',
    entries: () => [ROOT, file('Corvantis.app/Resources'), { name: 'Corvantis.app/Resources/', kind: 'dir' }],
  },
  // One name per entry: what listing tools show is what is extracted.
  {
    name: 'central directory names the entry otherwise than its local header',
    entries: () => [ROOT, file('Corvantis.app/extract', 'payload\n', { central_name: 'Corvantis.app/listing' })],
  },
  {
    name: 'local header names the entry otherwise than the central directory',
    entries: () => [ROOT, file('Corvantis.app/listed', 'payload\n', { local_name: 'Corvantis.app/hidden' })],
  },
  {
    // The reader would skip the second record silently.
    name: 'two central records on one local header',
    entries: () => [ROOT, file('Corvantis.app/first'), file('Corvantis.app/second', 'other\n', { offset_of: 'Corvantis.app/first' })],
  },
  {
    // A stored entry whose data is a whole local header and its data, and
    // a central record pointing at it: one range of bytes, two entries.
    name: 'central record inside the data of another entry',
    entries: () => {
      const inner = file('Corvantis.app/inner', 'inner\n', { compress: 'stored' });
      return [ROOT, { name: 'Corvantis.app/outer', embed: inner.name, compress: 'stored' },
        { ...inner, offset_into: 'Corvantis.app/outer' }];
    },
  },
  // Trees beyond what the tree calls can flush and remove.
  {
    name: 'directory 65 levels below the root',
    entries: () => [ROOT, { name: `Corvantis.app/${'d/'.repeat(65)}`, kind: 'dir' }],
  },
  {
    name: 'file in a parent 65 levels below the root',
    entries: () => [ROOT, file(`Corvantis.app/${'d/'.repeat(65)}f`)],
  },
  // Symbolic links.
  { name: 'link target with ".."', entries: () => [ROOT, CONTENTS, link('Corvantis.app/Contents/up', '../../..')] },
  { name: 'absolute link target', entries: (dir) => [ROOT, link('Corvantis.app/out', dir)] },
  { name: 'link target with "."', entries: () => [ROOT, CONTENTS, link('Corvantis.app/here', './Contents')] },
  { name: 'link target with a trailing slash', entries: () => [ROOT, CONTENTS, link('Corvantis.app/c', 'Contents/')] },
  { name: 'empty link target', entries: () => [ROOT, link('Corvantis.app/empty', '')] },
  {
    // Judged only once everything is written.
    name: 'dangling link',
    entries: () => [ROOT, CONTENTS, link('Corvantis.app/Contents/missing', 'nothing'), PLIST],
    present: ['Corvantis.app/Contents/missing', PLIST.name],
  },
  {
    name: 'loop of links',
    entries: () => [ROOT, link('Corvantis.app/a', 'b'), link('Corvantis.app/b', 'a')],
    present: ['Corvantis.app/a', 'Corvantis.app/b'],
  },
  {
    name: 'link to itself',
    entries: () => [ROOT, link('Corvantis.app/self', 'self')],
  },
  {
    // Resolved, the link's path is longer than the 1024 bytes that the
    // check may hold, though its name in the archive is not.
    name: 'link whose resolved path passes 1023 bytes',
    entries: () => {
      const deep = 'Corvantis.app/' + Array(4).fill('d'.repeat(200)).join('/') + '/' + 'e'.repeat(170);
      return [ROOT, file(`${deep}/target`), link(`${deep}/l`, 'target')];
    },
  },
  {
    name: 'writing through a link made earlier',
    entries: () => [ROOT, CONTENTS, link('Corvantis.app/Shortcut', 'Contents'), file('Corvantis.app/Shortcut/planted')],
    absent: ['Corvantis.app/Contents/planted'],
  },
  {
    name: 'writing into a directory through a deeper link',
    entries: () => [ROOT, CONTENTS, { name: 'Corvantis.app/Contents/A/', kind: 'dir' },
      link('Corvantis.app/Contents/Current', 'A'), file('Corvantis.app/Contents/Current/Info.plist')],
    absent: ['Corvantis.app/Contents/A/Info.plist'],
  },
  {
    name: 'link replaced by a file of the same name',
    entries: () => [ROOT, link('Corvantis.app/l', 'Contents'), file('Corvantis.app/l')],
  },
  {
    name: 'file below a regular file',
    entries: () => [ROOT, file('Corvantis.app/plain'), file('Corvantis.app/plain/below')],
  },
  {
    // The writer made "plain" as a directory for the first entry.
    name: 'file named like a directory made for an earlier entry',
    entries: () => [ROOT, file('Corvantis.app/plain/below'), file('Corvantis.app/plain')],
    present: ['Corvantis.app/plain/below'],
  },
  // Types and modes.
  { name: 'character device', entries: () => [ROOT, { name: 'Corvantis.app/tty', kind: 'char', data: '' }] },
  { name: 'block device', entries: () => [ROOT, { name: 'Corvantis.app/disk', kind: 'block', data: '' }] },
  { name: 'socket', entries: () => [ROOT, { name: 'Corvantis.app/socket', kind: 'socket', data: '' }] },
  { name: 'set-user-ID file', entries: () => [ROOT, file('Corvantis.app/tool', '#!/bin/sh\n', { mode: 0o4755 })] },
  { name: 'set-group-ID file', entries: () => [ROOT, file('Corvantis.app/tool', '#!/bin/sh\n', { mode: 0o2755 })] },
  { name: 'sticky directory', entries: () => [ROOT, { name: 'Corvantis.app/Shared/', kind: 'dir', mode: 0o1777 }] },
  { name: 'set-group-ID directory', entries: () => [ROOT, { name: 'Corvantis.app/Shared/', kind: 'dir', mode: 0o2755 }] },
  // Encryption and data.
  { name: 'encrypted entry', entries: () => [ROOT, file('Corvantis.app/secret', 'x'.repeat(100), { encrypted: true })] },
  {
    name: 'declared size larger than the data',
    entries: () => [ROOT, file('Corvantis.app/short', 'x'.repeat(1000), { declared_size: 2000 })],
  },
  {
    name: 'declared size smaller than the data',
    entries: () => [ROOT, file('Corvantis.app/long', 'x'.repeat(1000), { declared_size: 10 })],
  },
  {
    name: 'stored entry whose declared size lies',
    entries: () => [ROOT, file('Corvantis.app/stored', 'x'.repeat(1000), { compress: 'stored', declared_size: 1500 })],
  },
  {
    name: 'corrupted compressed data',
    entries: () => [ROOT, { name: 'Corvantis.app/blob', random: 20000, corrupt: true }],
  },
  {
    name: 'stored data that fails its checksum',
    entries: () => [ROOT, { name: 'Corvantis.app/blob', random: 20000, compress: 'stored', corrupt: true }],
  },
  // Whole archives.
  { name: 'no entries at all', entries: () => [] },
  {
    name: 'not a ZIP archive',
    write: (archive) => fs.writeFileSync(archive, crypto.randomBytes(4096), { mode: 0o600 }),
  },
  {
    name: 'ZIP archive cut short',
    write: (archive) => {
      makeArchive(archive, [ROOT, CONTENTS, PLIST]);
      fs.truncateSync(archive, fs.statSync(archive).size - 30);
    },
  },
];

// Every case's directory and archive are made up front, in one run of the
// archive writer; a directory is removed when its case passed.
test.before(() => {
  for (const c of cases) c.dir = makeScratch('corvantis-unzip-');
  makeArchives(cases.filter((c) => !c.write)
    .map((c) => ({ path: path.join(c.dir, 'update.zip'), entries: c.entries(c.dir) })));
  for (const c of cases.filter((c) => c.write)) c.write(path.join(c.dir, 'update.zip'));
});

test('hostile archives', async (t) => {
  for (const c of cases) {
    await t.test(c.name, () => {
      const { dir } = c;
      const archive = path.join(dir, 'update.zip');
      const staging = makeStaging(dir);
      const outside = snapshot(dir, { skip: [staging] });

      const result = runUnzip(argumentsFor(archive, staging));
      assert.equal(result.signal, null, 'ended by a signal');
      assert.deepEqual([result.status, result.stdout, result.stderr], [1, '', EXTRACTION_LINE]);
      assert.deepEqual(snapshot(dir, { skip: [staging] }), outside, 'something changed outside');
      assert.ok(fs.readdirSync(staging).every((name) => name === 'Corvantis.app'),
        `staging holds ${fs.readdirSync(staging)}`);
      for (const name of c.present || []) {
        assert.ok(fs.lstatSync(path.join(staging, name)), name);
      }
      for (const name of c.absent || []) {
        assert.equal(fs.existsSync(path.join(staging, name)), false, `${name} exists`);
      }
      removeScratch(dir);
    });
  }
});

// libarchive's ZIP reader turns a FIFO's mode into a regular file's (Info-ZIP
// stores the mode of a pipe it read from), so the entry can only ever come
// out as a plain file with the entry's bytes.
test('FIFO entry comes out as a regular file', inScratch(async (dir) => {
  const archive = makeArchive(path.join(dir, 'update.zip'),
    [ROOT, { name: 'Corvantis.app/pipe', kind: 'fifo', data: 'bytes read from a pipe\n' }]);
  const staging = makeStaging(dir);
  const result = runUnzip(argumentsFor(archive, staging));
  assert.deepEqual([result.status, result.stdout, result.stderr], [0, '', '']);
  const status = fs.lstatSync(path.join(staging, 'Corvantis.app/pipe'));
  assert.ok(status.isFile(), 'not a regular file');
  assert.equal(fs.readFileSync(path.join(staging, 'Corvantis.app/pipe'), 'utf8'), 'bytes read from a pipe\n');
}));

// 65536 entries are the most an archive may hold: all of them are written,
// and the 65537th fails before anything of it exists.
test('an archive of 65537 entries', inScratch(async (dir) => {
  const archive = makeArchive(path.join(dir, 'update.zip'),
    [ROOT, { bulk: 'Corvantis.app/f', count: 65536 }]);
  const staging = makeStaging(dir);
  const result = runUnzip(argumentsFor(archive, staging), { timeout: 120000 });
  assert.deepEqual([result.status, result.stdout, result.stderr], [1, '', EXTRACTION_LINE]);
  const names = fs.readdirSync(path.join(staging, 'Corvantis.app'));
  assert.equal(names.length, 65535);
  assert.ok(names.includes('f65534'));
  assert.ok(!names.includes('f65535'));
}));
