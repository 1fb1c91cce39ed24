'use strict';
// Archives that must extract: the tree that comes out is exactly the one
// the archive holds, with its modes, times and link targets, and nothing
// else.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const {
  inScratch, makeArchive, makeStaging, argumentsFor, runUnzip, snapshot,
} = require('./fixtures.js');

const DATE = [2024, 5, 6, 7, 8, 10];
const DATE_MS = new Date(2024, 4, 6, 7, 8, 10).getTime();

const dir = (name, mode = 0o755) => ({ name: `${name}/`, kind: 'dir', mode });
const link = (name, target) => ({ name, kind: 'symlink', data: target });
const file = (name, bytes, mode = 0o644, extra = {}) =>
  ({ name, base64: Buffer.from(bytes).toString('base64'), mode, ...extra });

// A path of exactly 1023 bytes below a listed directory; its own
// directories are left to the writer.
function longPath() {
  let name = 'Corvantis.app/Contents/Resources/deep';
  while (name.length < 1023) name += '/' + 'x'.repeat(Math.min(200, 1023 - name.length - 1));
  assert.equal(Buffer.byteLength(name), 1023);
  return name;
}

function bundle() {
  const kit = 'Corvantis.app/Contents/Frameworks/Kit.framework';
  return [
    dir('Corvantis.app'),
    dir('Corvantis.app/Contents'),
    file('Corvantis.app/Contents/Info.plist', '<plist version="1.0"><dict/></plist>\n'),
    file('Corvantis.app/Contents/PkgInfo', 'APPL????'),
    dir('Corvantis.app/Contents/MacOS'),
    file('Corvantis.app/Contents/MacOS/Corvantis', crypto.randomBytes(300000), 0o755),
    dir('Corvantis.app/Contents/Frameworks'),
    dir(kit),
    dir(`${kit}/Versions`),
    dir(`${kit}/Versions/A`),
    file(`${kit}/Versions/A/Kit`, crypto.randomBytes(70000), 0o755, { compress: 'stored' }),
    dir(`${kit}/Versions/A/Resources`),
    file(`${kit}/Versions/A/Resources/Info.plist`, '<plist/>\n'),
    link(`${kit}/Versions/Current`, 'A'),
    link(`${kit}/Kit`, 'Versions/Current/Kit'),
    link(`${kit}/Resources`, 'Versions/Current/Resources'),
    // A file before the directory that holds it: the writer makes the
    // directory first, and the listing later sets its mode.
    file('Corvantis.app/Contents/Library/Private/secret', 'not for others\n', 0o600),
    dir('Corvantis.app/Contents/Library', 0o750),
    dir('Corvantis.app/Contents/Library/Private', 0o700),
    dir('Corvantis.app/Contents/Resources'),
    file('Corvantis.app/Contents/Resources/read-only.txt', 'fixed\n', 0o444),
    file('Corvantis.app/Contents/Resources/empty', ''),
    file('Corvantis.app/Contents/Resources/...', 'three dots are a name\n'),
    file('Corvantis.app/Contents/Resources/.hidden', 'dot file\n'),
    file(longPath(), 'deep\n'),
    dir('Corvantis.app/Contents/_CodeSignature'),
    file('Corvantis.app/Contents/_CodeSignature/CodeResources', crypto.randomBytes(5000)),
  ];
}

// The tree that the entries describe, as snapshot() reports it; directories
// that no entry lists get the writer's default mode.
function expectedTree(entries) {
  const tree = {};
  const implicitMode = (0o777 & ~process.umask()).toString(8);
  for (const entry of entries) {
    const name = entry.name.replace(/\/$/, '');
    for (let parent = path.dirname(name); parent !== '.'; parent = path.dirname(parent)) {
      if (!tree[parent]) tree[parent] = { mode: implicitMode, type: 'directory' };
    }
    if (entry.kind === 'dir') {
      tree[name] = { mode: entry.mode.toString(8), type: 'directory' };
    } else if (entry.kind === 'symlink') {
      tree[name] = { mode: '777', type: 'link', target: entry.data };
    } else {
      const bytes = Buffer.from(entry.base64, 'base64');
      tree[name] = {
        mode: entry.mode.toString(8), type: 'file', size: bytes.length,
        sha256: crypto.createHash('sha256').update(bytes).digest('hex'),
      };
    }
  }
  return tree;
}

function extract(scratchDir, entries) {
  const archive = makeArchive(path.join(scratchDir, 'update.zip'), entries.map((e) => ({ date: DATE, ...e })));
  const staging = makeStaging(scratchDir);
  const result = runUnzip(argumentsFor(archive, staging));
  assert.deepEqual([result.status, result.stdout, result.stderr], [0, '', '']);
  return staging;
}

test('a bundle with frameworks, links, late directories and a 1023-byte path', inScratch(async (scratchDir) => {
  const entries = bundle();
  const staging = extract(scratchDir, entries);
  assert.deepEqual(snapshot(staging), expectedTree(entries));

  // Times come from the archive, directories' included, once the writer
  // has finished with them.
  for (const entry of entries.filter((e) => e.kind !== 'symlink')) {
    const status = fs.lstatSync(path.join(staging, entry.name));
    assert.equal(status.mtimeMs, DATE_MS, entry.name);
  }
  // The framework's links resolve inside the bundle.
  const kit = path.join(staging, 'Corvantis.app/Contents/Frameworks/Kit.framework/Kit');
  assert.equal(fs.realpathSync(kit),
    path.join(fs.realpathSync(staging), 'Corvantis.app/Contents/Frameworks/Kit.framework/Versions/A/Kit'));
  assert.equal(fs.lstatSync(kit).uid, process.geteuid());
}));

// Localized resources often carry names beyond ASCII; the archive flags
// them as UTF-8 and they come out byte for byte.
test('names in UTF-8 beyond ASCII', inScratch(async (scratchDir) => {
  const entries = [
    dir('Corvantis.app'),
    dir('Corvantis.app/Contents'),
    dir('Corvantis.app/Contents/Resources'),
    dir('Corvantis.app/Contents/Resources/Français.lproj'),
    file('Corvantis.app/Contents/Resources/Français.lproj/Résumé.strings', '"a" = "b";\n'),
    file('Corvantis.app/Contents/Resources/模型.json', '{}\n'),
    link('Corvantis.app/Contents/Resources/Aperçu', 'Français.lproj/Résumé.strings'),
  ];
  const staging = extract(scratchDir, entries);
  assert.deepEqual(snapshot(staging), expectedTree(entries));
}));

test('a bundle root alone', inScratch(async (scratchDir) => {
  const staging = extract(scratchDir, [dir('Corvantis.app')]);
  assert.deepEqual(snapshot(staging), { 'Corvantis.app': { mode: '755', type: 'directory' } });
}));

// With the "mac-ext" option the reader takes "__MACOSX/…/._NAME" entries as
// the metadata of NAME, or drops them when NAME is not in the archive; the
// writer has nowhere to put that metadata on Linux. None of it reaches the
// disk.
test('macOS metadata entries leave nothing on disk', inScratch(async (scratchDir) => {
  const entries = [
    dir('Corvantis.app'),
    dir('Corvantis.app/Contents'),
    file('Corvantis.app/Contents/Info.plist', '<plist/>\n'),
  ];
  const metadata = [
    file('__MACOSX/Corvantis.app/Contents/._Info.plist', crypto.randomBytes(100)),
    file('__MACOSX/Corvantis.app/._Orphan', crypto.randomBytes(100)),
  ];
  const staging = extract(scratchDir, [...entries, ...metadata]);
  assert.deepEqual(snapshot(staging), expectedTree(entries));
  assert.deepEqual(fs.readdirSync(scratchDir).sort(), ['staging', 'update.zip']);
}));
