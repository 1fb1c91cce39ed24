'use strict';
// An installer killed while corvantis-unzip extracts must take the
// extractor with it: the library runs it under corvantis-warden, whose
// group dies when the installer's end of the lifetime channel closes. An
// orphaned extractor would go on writing into staging, even after recovery
// had emptied it.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const corvantis = require('../index.js');
const { sandbox, bigArchive } = require('./fixtures.js');

const INSTALLER = path.join(__dirname, 'installer.js');
// Large enough that inflating it takes far longer than the warden needs to
// end its group; it compresses to about a megabyte.
const BIG_FILE_BYTES = 1 << 30;

// Process ids whose command line names the given path.
function processesNaming(text) {
  const found = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (fs.readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0').includes(text)) found.push(Number(name));
    } catch { /* gone */ }
  }
  return found;
}

// Waits until a process that is not our child has ended, on a pidfd.
function waitForEnd(pid) {
  const script = 'import os, select, sys\ntry:\n    fd = os.pidfd_open(int(sys.argv[1]))\nexcept ProcessLookupError:\n    sys.exit(0)\nselect.select([fd], [], [])';
  return new Promise((resolve) => spawn('python3', ['-c', script, String(pid)], { stdio: 'ignore' }).on('exit', resolve));
}

function lineFrom(stream, wanted) {
  return new Promise((resolve, reject) => {
    let text = '';
    stream.setEncoding('utf8');
    stream.on('data', (chunk) => {
      text += chunk;
      if (text.split('\n').includes(wanted)) resolve();
    });
    stream.on('end', () => reject(new Error(`no "${wanted}" line in ${JSON.stringify(text)}`)));
  });
}

// Resolves when the extractor has made the staged bundle's directory.
function stagedDirectoryAppears(staging) {
  return new Promise((resolve) => {
    const watcher = fs.watch(staging, () => {
      if (fs.existsSync(path.join(staging, 'Corvantis.app'))) { watcher.close(); resolve(); }
    });
    if (fs.existsSync(path.join(staging, 'Corvantis.app'))) { watcher.close(); resolve(); }
  });
}

test('an installer killed mid-extraction leaves no extractor writing into staging', async (t) => {
  const box = sandbox(t);
  const archive = bigArchive(box.options.archivePath, BIG_FILE_BYTES);
  const options = { ...box.options, archiveSize: archive.size, archiveSha256: archive.sha256 };
  fs.mkdirSync(box.where.staging, { mode: 0o700 });
  const appears = stagedDirectoryAppears(box.where.staging);

  const installer = spawn(process.execPath, [INSTALLER, JSON.stringify(options), 'extract-start'],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const installerEnded = new Promise((resolve) => installer.on('exit', resolve));
  await lineFrom(installer.stdout, 'extract started');
  await appears;
  const extractors = processesNaming(box.where.staging);
  assert.ok(extractors.length > 0, 'the extractor runs');
  installer.kill('SIGKILL');
  await installerEnded;
  await Promise.all(extractors.map(waitForEnd));

  const big = path.join(box.where.staging, 'Corvantis.app', 'big');
  const written = fs.existsSync(big) ? fs.statSync(big).size : 0;
  assert.ok(written < BIG_FILE_BYTES, `the extractor was stopped, not finished (${written} bytes written)`);

  const result = await corvantis.recoverUpdate(box.recover);
  assert.equal(result.outcome, 'rolled-back');
  assert.deepEqual(processesNaming(box.where.staging), [], 'no process works on the staging directory');
  assert.deepEqual(fs.readdirSync(box.where.staging), []);
});
