'use strict';
// Shared pieces of the corvantis-unzip suites: archives written by
// make_archive.py, a fresh private staging directory, runs of the program
// and snapshots of a directory tree to compare before and after.
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { unzipPath } = require('../../../scripts/lib/native.js');
const scratch = require('../../../scripts/lib/scratch.js');

const { makeStaging } = scratch;

const USAGE_LINE = 'Expected archive, private staging directory, authenticated digest and byte count.\n';
const EXTRACTION_LINE = 'The update archive cannot be extracted safely.\n';
const MAKE_ARCHIVE = path.join(__dirname, 'make_archive.py');

// Helper tools are not instrumented: keep the sanitizer runtime that the
// suite preloads for Node out of them.
function toolEnvironment() {
  const env = { ...process.env };
  delete env.LD_PRELOAD;
  return env;
}

function tool(command, args, options = {}) {
  const result = spawnSync(command, args, { env: toolEnvironment(), encoding: 'utf8', ...options });
  if (result.status !== 0) {
    throw new Error(`${command} ${args.join(' ')} failed: ${result.stderr || result.error}`);
  }
  return result.stdout;
}

// Wraps a test body: it gets a fresh temporary directory, which is removed
// when the body succeeds and kept for inspection when it fails.
function inScratch(body) {
  return scratch.inScratch(body, { prefix: 'corvantis-unzip-' });
}

function makeArchive(file, entries, extra = {}) {
  tool('python3', [MAKE_ARCHIVE], { input: JSON.stringify({ path: file, entries, ...extra }) });
  return file;
}

// Many archives in one run of the writer: [{ path, entries, ... }].
function makeArchives(descriptions) {
  tool('python3', [MAKE_ARCHIVE], { input: JSON.stringify(descriptions) });
}

function sha256(file) {
  return crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
}

// The four arguments that authenticate the archive as it is now.
function argumentsFor(archive, staging) {
  return [archive, staging, sha256(archive), String(fs.statSync(archive).size)];
}

function runUnzip(args, options = {}) {
  const result = spawnSync(unzipPath, args, { encoding: 'utf8', timeout: 60000, ...options });
  return { status: result.status, signal: result.signal, stdout: result.stdout, stderr: result.stderr };
}

// Every object below root, by relative path: type, mode, size, link target
// and a digest of the content, enough to tell any change apart.
function snapshot(root, { skip = [] } = {}) {
  const tree = {};
  const walk = (dir) => {
    for (const name of fs.readdirSync(dir).sort()) {
      const full = path.join(dir, name);
      if (skip.includes(full)) continue;
      const status = fs.lstatSync(full);
      const relative = path.relative(root, full);
      const record = { mode: (status.mode & 0o7777).toString(8) };
      if (status.isDirectory()) {
        record.type = 'directory';
      } else if (status.isSymbolicLink()) {
        record.type = 'link';
        record.target = fs.readlinkSync(full);
      } else if (status.isFile()) {
        record.type = 'file';
        record.size = status.size;
        record.sha256 = sha256(full);
      } else {
        record.type = 'other';
      }
      tree[relative] = record;
      if (status.isDirectory()) walk(full);
    }
  };
  walk(root);
  return tree;
}

module.exports = {
  USAGE_LINE,
  EXTRACTION_LINE,
  tool,
  toolEnvironment,
  inScratch,
  makeArchive,
  makeArchives,
  makeStaging,
  sha256,
  argumentsFor,
  runUnzip,
  snapshot,
};
