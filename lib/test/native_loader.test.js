'use strict';
// How the package finds and loads its binaries: from its own folder, never
// from a folder the environment names; only the project's test commands
// point it elsewhere. When something is missing, the error is coded and
// says what the user can do, naming the shared library the dynamic loader
// could not find.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const native = require('../native.js');
const { nativeDir, PRELOAD, withoutInjection } = require('../../scripts/lib/native.js');
const { scratch } = require('./fixtures.js');

const LOADER = path.join(__dirname, '..', 'native.js');

// Runs a script in a new Node process and returns what it printed last, as JSON.
function probe(source, env) {
  const run = spawnSync(process.execPath, ['-e', source], { encoding: 'utf8', env });
  assert.equal(run.status, 0, run.stdout + run.stderr);
  const lines = run.stdout.trim().split('\n');
  return JSON.parse(lines[lines.length - 1]);
}

// The coded error a load throws, as plain data.
const LOAD_ERROR = `(action) => { try { action(); console.log('null'); } catch (error) {
  console.log(JSON.stringify({ name: error.name, code: error.code, step: error.step, file: error.file,
    library: error.library, message: error.message, isError: error instanceof Error,
    isUpdateError: error instanceof require(${JSON.stringify(path.join(__dirname, '..', 'errors.js'))}).UpdateError,
    cause: error.cause && error.cause.code })); } }`;

test('the library takes its binaries from the package\'s folder whatever the environment says', (t) => {
  const elsewhere = scratch(t, 'corvantis-elsewhere-');
  const env = { ...withoutInjection(), CORVANTIS_NATIVE_DIR: elsewhere };
  const dir = probe(`console.log(JSON.stringify(require(${JSON.stringify(LOADER)}).nativeDir()))`, env);
  assert.equal(dir, native.defaultDir());
});

test('the test commands\' preload points the library, and the processes it starts, at the build under test', (t) => {
  const copy = scratch(t, 'corvantis-injected-');
  fs.copyFileSync(path.join(nativeDir, 'corvantis-warden'), path.join(copy, 'corvantis-warden'));
  const env = { ...withoutInjection(), CORVANTIS_NATIVE_DIR: copy, NODE_OPTIONS: `--require "${PRELOAD}"` };
  const source = `const { spawnSync } = require('node:child_process');
    const own = require(${JSON.stringify(LOADER)}).binaryPath('corvantis-warden');
    const child = spawnSync(process.execPath, ['-p', 'require(${JSON.stringify(LOADER).replace(/"/g, '\\"')}).binaryPath("corvantis-warden")'], { encoding: 'utf8' });
    console.log(JSON.stringify([own, child.stdout.trim()]));`;
  const expected = path.join(copy, 'corvantis-warden');
  assert.deepEqual(probe(source, env), [expected, expected]);
});

// Each row loads an add-on whose folder lacks something, in a new process.
const MISSING = [
  {
    name: 'a checkout without a build is told to build',
    prepare: () => {},
    text: /sysbridge\.node is missing; build them into .* with npm run build/,
    build: true,
    load: 'sysbridge',
    file: (folder) => path.join(folder, 'sysbridge.node'),
  },
  {
    name: 'another platform is told which one the package supports',
    prepare: () => {},
    arch: 'arm64',
    text: /ships binaries for linux-x64 only, and this machine is linux-arm64/,
    load: 'sysbridge',
    file: (folder) => path.join(folder, 'sysbridge.node'),
  },
  {
    name: 'an add-on whose shared library is missing names the library',
    prepare: (folder) => fs.copyFileSync(path.join(nativeDir, 'menubadge.node'), path.join(folder, 'menubadge.node')),
    text: /cannot load .*menubadge\.node: the shared library libcorvantis-appkit\.so is missing; it ships beside it/,
    load: 'menubadge',
    library: 'libcorvantis-appkit.so',
    build: true,
    cause: 'ERR_DLOPEN_FAILED',
    file: (folder) => path.join(folder, 'menubadge.node'),
  },
];

test('a missing binary or shared library gives a coded error that says what to do', async (t) => {
  for (const row of MISSING) {
    await t.test(row.name, () => {
      const folder = scratch(t, 'corvantis-missing-');
      row.prepare(folder);
      const arch = row.arch ? `Object.defineProperty(process, 'arch', { value: ${JSON.stringify(row.arch)} });` : '';
      const error = probe(`${arch} const native = require(${JSON.stringify(LOADER)});
        native.useNativeDir(${JSON.stringify(folder)});
        (${LOAD_ERROR})(() => native.loadAddon(${JSON.stringify(row.load)}));`, withoutInjection());
      assert.ok(error, 'the load fails');
      assert.match(error.message, row.text);
      assert.equal(/npm run build/.test(error.message), row.build === true, 'only a checkout is told to build');
      assert.deepEqual({ name: error.name, code: error.code, step: error.step, isError: error.isError,
        isUpdateError: error.isUpdateError, file: error.file, library: error.library, cause: error.cause },
      { name: 'NativeLoadError', code: 'ERR_CORVANTIS_NATIVE_MISSING', step: 'load', isError: true, isUpdateError: true,
        file: row.file(folder),
        library: row.library, cause: row.cause });
    });
  }
});
