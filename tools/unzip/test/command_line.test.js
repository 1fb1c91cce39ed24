'use strict';
// corvantis-unzip's command line and what it demands of the archive and
// the staging directory before anything is extracted: one table of cases,
// each run against a fresh copy of a small good archive.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { NOBODY, runAsUser } = require('../../../scripts/lib/other-user.js');
const { makeScratch, removeScratch } = require('../../../scripts/lib/scratch.js');
const {
  USAGE_LINE, tool, inScratch, makeArchive, makeStaging, argumentsFor, runUnzip, snapshot,
} = require('./fixtures.js');

const BUNDLE = [
  { name: 'Corvantis.app/', kind: 'dir' },
  { name: 'Corvantis.app/Contents/', kind: 'dir' },
  { name: 'Corvantis.app/Contents/Info.plist', data: '<plist version="1.0"><dict/></plist>\n' },
];

let template;
test.before(() => {
  template = makeScratch('corvantis-unzip-template-');
  makeArchive(path.join(template, 'update.zip'), BUNDLE);
});
test.after(() => removeScratch(template));

function setUp(dir) {
  const archive = path.join(dir, 'update.zip');
  fs.copyFileSync(path.join(template, 'update.zip'), archive);
  fs.chmodSync(archive, 0o600);
  const staging = makeStaging(dir);
  return { dir, archive, staging, args: argumentsFor(archive, staging), cwd: dir };
}

const setfacl = (...args) => tool('setfacl', args);
const flipFirst = (text) => (text[0] === '0' ? '1' : '0') + text.slice(1);

// extracts: the run succeeds and leaves the bundle; otherwise it fails with
// the given standard error and the staging directory stays as it was.
const cases = [
  // The form of the arguments.
  { name: 'no arguments', prepare: (c) => { c.args = []; }, stderr: USAGE_LINE },
  { name: 'three arguments', prepare: (c) => { c.args = c.args.slice(0, 3); }, stderr: USAGE_LINE },
  { name: 'five arguments', prepare: (c) => { c.args.push('1'); }, stderr: USAGE_LINE },
  { name: 'relative archive path', prepare: (c) => { c.args[0] = 'update.zip'; }, stderr: USAGE_LINE },
  { name: 'relative staging path', prepare: (c) => { c.args[1] = 'staging'; }, stderr: USAGE_LINE },
  { name: 'empty archive path', prepare: (c) => { c.args[0] = ''; }, stderr: USAGE_LINE },
  { name: 'digest of 63 characters', prepare: (c) => { c.args[2] = c.args[2].slice(1); }, stderr: USAGE_LINE },
  { name: 'digest of 65 characters', prepare: (c) => { c.args[2] += '0'; }, stderr: USAGE_LINE },
  { name: 'upper-case digest', prepare: (c) => { c.args[2] = 'A' + c.args[2].slice(1); }, stderr: USAGE_LINE },
  { name: 'digest with a letter past f', prepare: (c) => { c.args[2] = 'g' + c.args[2].slice(1); }, stderr: USAGE_LINE },
  { name: 'empty byte count', prepare: (c) => { c.args[3] = ''; }, stderr: USAGE_LINE },
  { name: 'byte count of 17 digits', prepare: (c) => { c.args[3] = c.args[3].padStart(17, '0'); }, stderr: USAGE_LINE },
  { name: 'byte count with a plus sign', prepare: (c) => { c.args[3] = '+' + c.args[3]; }, stderr: USAGE_LINE },
  { name: 'byte count with a minus sign', prepare: (c) => { c.args[3] = '-1'; }, stderr: USAGE_LINE },
  { name: 'byte count with a leading blank', prepare: (c) => { c.args[3] = ' ' + c.args[3]; }, stderr: USAGE_LINE },
  { name: 'byte count with a trailing blank', prepare: (c) => { c.args[3] += ' '; }, stderr: USAGE_LINE },
  { name: 'byte count in hexadecimal', prepare: (c) => { c.args[3] = '0x10'; }, stderr: USAGE_LINE },
  { name: 'byte count of 16 digits with leading zeros', prepare: (c) => { c.args[3] = c.args[3].padStart(16, '0'); }, extracts: true },
  // The byte count's value and the digest.
  { name: 'byte count 0', prepare: (c) => { c.args[3] = '0'; }, stderr: '' },
  { name: 'byte count one past 8 GiB', prepare: (c) => { c.args[3] = '8589934593'; }, stderr: '' },
  { name: 'byte count of 16 nines', prepare: (c) => { c.args[3] = '9999999999999999'; }, stderr: '' },
  { name: 'byte count 8 GiB, not the size', prepare: (c) => { c.args[3] = '8589934592'; }, stderr: '' },
  { name: 'byte count one short', prepare: (c) => { c.args[3] = String(Number(c.args[3]) - 1); }, stderr: '' },
  { name: 'byte count one over', prepare: (c) => { c.args[3] = String(Number(c.args[3]) + 1); }, stderr: '' },
  { name: 'another digest', prepare: (c) => { c.args[2] = flipFirst(c.args[2]); }, stderr: '' },
  // What is at the two paths.
  { name: 'archive missing', prepare: (c) => fs.rmSync(c.archive), stderr: '' },
  { name: 'staging directory missing', prepare: (c) => fs.rmdirSync(c.staging), stderr: '' },
  {
    name: 'symbolic link at the archive path',
    prepare: (c) => {
      fs.renameSync(c.archive, path.join(c.dir, 'real.zip'));
      fs.symlinkSync('real.zip', c.archive);
    },
    stderr: '',
  },
  {
    name: 'symbolic link at the staging path',
    prepare: (c) => {
      fs.renameSync(c.staging, path.join(c.dir, 'real-staging'));
      fs.symlinkSync('real-staging', c.staging);
    },
    stderr: '',
  },
  {
    name: 'directory at the archive path',
    prepare: (c) => { fs.rmSync(c.archive); fs.mkdirSync(c.archive, { mode: 0o700 }); },
    stderr: '',
  },
  {
    // Opened without blocking, then refused as no regular file.
    name: 'FIFO at the archive path',
    prepare: (c) => { fs.rmSync(c.archive); tool('mkfifo', ['-m', '600', c.archive]); },
    stderr: '',
  },
  {
    name: 'regular file at the staging path',
    prepare: (c) => { fs.rmdirSync(c.staging); fs.writeFileSync(c.staging, '', { mode: 0o600 }); },
    stderr: '',
  },
  // The archive's owner, mode, links and ACL.
  { name: 'archive mode 0644', prepare: (c) => fs.chmodSync(c.archive, 0o644), extracts: true },
  { name: 'archive mode 0444', prepare: (c) => fs.chmodSync(c.archive, 0o444), extracts: true },
  { name: 'archive mode 0664', prepare: (c) => fs.chmodSync(c.archive, 0o664), stderr: '' },
  { name: 'archive mode 0646', prepare: (c) => fs.chmodSync(c.archive, 0o646), stderr: '' },
  { name: 'archive mode 0622', prepare: (c) => fs.chmodSync(c.archive, 0o622), stderr: '' },
  {
    name: 'archive with a second hard link',
    prepare: (c) => fs.linkSync(c.archive, path.join(c.dir, 'second-link.zip')),
    stderr: '',
  },
  {
    name: 'archive of another owner, readable',
    prepare: (c) => { fs.chmodSync(c.archive, 0o644); fs.chownSync(c.archive, NOBODY, NOBODY); },
    stderr: '',
  },
  {
    name: 'archive with an ACL entry that grants reading',
    prepare: (c) => { fs.chmodSync(c.archive, 0o644); setfacl('-m', `u:${NOBODY}:r`, c.archive); },
    stderr: '',
  },
  {
    name: 'archive with an ACL entry that only denies',
    prepare: (c) => setfacl('-m', `u:${NOBODY}:---`, c.archive),
    stderr: '',
  },
  // The staging directory's owner, mode, ACL and content.
  { name: 'staging directory mode 0750', prepare: (c) => fs.chmodSync(c.staging, 0o750), stderr: '' },
  { name: 'staging directory mode 0710', prepare: (c) => fs.chmodSync(c.staging, 0o710), stderr: '' },
  { name: 'staging directory mode 0701', prepare: (c) => fs.chmodSync(c.staging, 0o701), stderr: '' },
  {
    name: 'staging directory of another owner',
    prepare: (c) => fs.chownSync(c.staging, NOBODY, NOBODY),
    stderr: '',
  },
  {
    name: 'staging directory with an ACL entry that only denies',
    prepare: (c) => setfacl('-m', `u:${NOBODY}:---`, c.staging),
    stderr: '',
  },
  {
    name: 'staging directory with a default ACL',
    prepare: (c) => setfacl('-d', '-m', `u:${NOBODY}:rwx`, c.staging),
    stderr: '',
  },
  {
    name: 'staging directory holding a dot file',
    prepare: (c) => fs.writeFileSync(path.join(c.staging, '.a'), 'x'),
    stderr: '',
  },
  {
    name: 'staging directory holding "..."',
    prepare: (c) => fs.mkdirSync(path.join(c.staging, '...')),
    stderr: '',
  },
  {
    name: 'staging directory holding a dangling link',
    prepare: (c) => fs.symlinkSync('nowhere', path.join(c.staging, 'Corvantis.app')),
    stderr: '',
  },
];

test('command line and authentication', async (t) => {
  for (const c of cases) {
    await t.test(c.name, inScratch(async (dir) => {
      const context = setUp(dir);
      c.prepare(context);
      const before = fs.existsSync(context.staging) && fs.lstatSync(context.staging).isDirectory()
        ? snapshot(context.staging) : null;
      const result = runUnzip(context.args, { cwd: context.cwd });
      assert.equal(result.signal, null, 'ended by a signal');
      assert.equal(result.stdout, '');
      if (c.extracts) {
        assert.deepEqual([result.status, result.stderr], [0, '']);
        assert.equal(fs.readFileSync(path.join(context.staging, 'Corvantis.app/Contents/Info.plist'), 'utf8'),
          BUNDLE[2].data);
      } else {
        assert.deepEqual([result.status, result.stderr], [1, c.stderr]);
        if (before) assert.deepEqual(snapshot(context.staging), before, 'staging directory changed');
      }
    }));
  }
});

// The checks compare with the effective user, whoever that is: root does not
// stand in for the owner, and another user's own archive is accepted.
test('run as another user', inScratch(async (dir) => {
  fs.chmodSync(dir, 0o711);
  const home = path.join(dir, 'nobody');
  fs.mkdirSync(home, { mode: 0o700 });
  fs.chownSync(home, NOBODY, NOBODY);
  const own = setUp(home);
  fs.chownSync(own.archive, NOBODY, NOBODY);
  fs.chownSync(own.staging, NOBODY, NOBODY);
  // An archive of root's that the other user can read, and a staging
  // directory of the other user's own.
  const rootArchive = path.join(home, 'root.zip');
  fs.copyFileSync(own.archive, rootArchive);
  fs.chmodSync(rootArchive, 0o644);
  const otherStaging = makeStaging(home, 'staging-2');
  fs.chownSync(otherStaging, NOBODY, NOBODY);

  const script = (args) => `
    const { spawnSync } = require('child_process');
    const r = spawnSync(require('path').join(nativeDir, 'corvantis-unzip'), ${JSON.stringify(args)}, { encoding: 'utf8' });
    console.log(JSON.stringify({ status: r.status, stdout: r.stdout, stderr: r.stderr }));`;
  assert.deepEqual(runAsUser(script(own.args)).value, { status: 0, stdout: '', stderr: '' });
  const extracted = fs.lstatSync(path.join(own.staging, 'Corvantis.app/Contents/Info.plist'));
  assert.equal(extracted.uid, NOBODY);
  assert.deepEqual(runAsUser(script(argumentsFor(rootArchive, otherStaging))).value, { status: 1, stdout: '', stderr: '' });
  assert.deepEqual(fs.readdirSync(otherStaging), []);
}));
