'use strict';
// The tree that the tree benchmarks flush and remove: 65536 names shaped
// like an application bundle with its frameworks and scripts: directories
// two to a level down to a dozen levels, fifteen small files and one
// relative symbolic link in each, the remainder as files at the top.
const fs = require('node:fs');
const path = require('node:path');

const NAMES = 65536;
const DIRECTORIES = 3854;
const SUBDIRECTORIES = 2;
const FILES = 15;

function buildBenchTree(top) {
  const shape = { names: 0, directories: 0, files: 0, links: 0, depth: 0 };
  const file = (where, size) => {
    fs.writeFileSync(where, 'x'.repeat(size), { mode: 0o600 });
    shape.names++;
    shape.files++;
  };
  fs.mkdirSync(top, { mode: 0o700 });
  const queue = [[top, 0]];
  while (shape.names < NAMES && queue.length > 0) {
    const [dir, depth] = queue.shift();
    shape.depth = Math.max(shape.depth, depth);
    for (let i = 0; i < SUBDIRECTORIES && shape.directories < DIRECTORIES && shape.names < NAMES; i++) {
      fs.mkdirSync(path.join(dir, `dir${i}`), { mode: 0o700 });
      queue.push([path.join(dir, `dir${i}`), depth + 1]);
      shape.names++;
      shape.directories++;
    }
    for (let i = 0; i < FILES && shape.names < NAMES; i++) file(path.join(dir, `file${i}.js`), 200 + i * 50);
    if (shape.names < NAMES) {
      fs.symlinkSync('file0.js', path.join(dir, 'link'));
      shape.names++;
      shape.links++;
    }
  }
  for (let i = 0; shape.names < NAMES; i++) file(path.join(top, `extra${i}.js`), 300);
  return shape;
}

function describe(shape) {
  return `tree: ${shape.names} names (${shape.directories} directories, ${shape.files} files, ` +
    `${shape.links} symbolic links), ${shape.depth} levels below the top`;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

module.exports = { NAMES, buildBenchTree, describe, median };
