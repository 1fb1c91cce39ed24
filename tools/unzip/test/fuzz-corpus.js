'use strict';
// Writes the seed corpus of the central directory fuzz target into
// fuzz-corpus/: archives from the test archive writer, plain, with links and
// metadata entries and a comment, and with 64-bit end records. Inputs that
// once found a fault live in fuzz-regressions/ instead. Run it again only
// when a seed should change: node tools/unzip/test/fuzz-corpus.js
const fs = require('node:fs');
const path = require('node:path');
const { makeArchives } = require('./fixtures');

const corpus = path.join(__dirname, 'fuzz-corpus');
fs.mkdirSync(corpus, { recursive: true });
makeArchives([
  { path: path.join(corpus, 'plain.zip'), entries: [
    { name: 'Corvantis.app/', kind: 'dir' },
    { name: 'Corvantis.app/Contents/Info.plist', data: '<plist/>' }] },
  { path: path.join(corpus, 'links.zip'), comment: 'corvantis', entries: [
    { name: 'Corvantis.app/', kind: 'dir' },
    { name: 'Corvantis.app/a', data: 'a', compress: 'stored' },
    { name: 'Corvantis.app/l', kind: 'symlink', data: 'a' },
    { name: '__MACOSX/Corvantis.app/._a', data: 'metadata' }] },
  { path: path.join(corpus, 'zip64.zip'), zip64: true, entries: [
    { name: 'Corvantis.app/', kind: 'dir' },
    { name: 'Corvantis.app/b', data: 'b' }] },
]);
