'use strict';
// The package as a user meets it: what npm pack puts in it, and new
// projects that install the tarball (CommonJS, an ES module project and a
// strict TypeScript one) and run a short host script, which installs a real
// update through the package's own entry points and finds the binaries in
// the package's own native folder.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const native = require('../native.js');
const { nativeDir, withoutInjection } = require('../../scripts/lib/native.js');
const { makeScratch, removeScratch } = require('../../scripts/lib/scratch.js');
const { sandbox, scratch, installedVersion } = require('./fixtures.js');

const ROOT = native.PACKAGE_ROOT;
const NPM_FLAGS = ['--offline', '--no-audit', '--no-fund', '--loglevel=error'];
const TSC = require.resolve('typescript/bin/tsc');
const NODE_TYPES = path.join(ROOT, 'node_modules', '@types');

function npm(args, cwd) {
  const run = spawnSync('npm', args, { cwd, encoding: 'utf8', env: { ...process.env, npm_config_update_notifier: 'false' } });
  assert.equal(run.status, 0, `npm ${args.join(' ')}: ${run.stdout}${run.stderr}`);
  return run.stdout;
}

function packedFiles(cwd) {
  const [listing] = JSON.parse(npm(['pack', '--dry-run', '--json', ...NPM_FLAGS], cwd));
  return listing.files.map((file) => file.path).sort();
}

test('the package holds the library, its ES module entries, the types and the native folder, and nothing of the project\'s own', () => {
  const files = packedFiles(ROOT);
  for (const wanted of ['package.json', 'lib/index.js', 'lib/index.d.ts', 'lib/tree-worker.js', 'lib/native.js',
    'lib/index.mjs', 'lib/index.d.mts', 'lib/sysbridge.mjs', 'lib/sysbridge.d.mts', 'lib/menubadge.mjs', 'lib/menubadge.d.mts',
    'packages/daemon-management/index.d.ts', 'desktop/index.d.ts']) {
    assert.ok(files.includes(wanted), `${wanted} is packed`);
  }
  const refused = [/(^|\/)test\//, /^bench\//, /^scripts\//, /^\.ci\//, /^demo\//, /^platform\//, /^tools\//,
    /-sanitize\//, /\.(cc|c|h)$/, /CMakeLists\.txt$/];
  for (const file of files) {
    for (const pattern of refused) assert.ok(!pattern.test(file), `${file} is not packed`);
  }
  const manifest = JSON.parse(fs.readFileSync(path.join(ROOT, 'package.json'), 'utf8'));
  assert.equal(manifest.private, undefined);
  assert.ok(manifest.os.includes(process.platform) && manifest.cpu.includes(process.arch));
});

// A copy of the package whose native folder holds the binaries the suite
// runs against (the plain or the sanitizer build), packed by npm once for
// every project of this file.
let tarball = null;
function packedTarball() {
  if (tarball) return tarball;
  const dir = makeScratch('corvantis-pack-', 0o755);
  process.on('exit', () => removeScratch(dir));
  const copy = path.join(dir, 'package');
  for (const file of packedFiles(ROOT).filter((name) => !name.startsWith('dist/'))) {
    fs.mkdirSync(path.dirname(path.join(copy, file)), { recursive: true });
    fs.copyFileSync(path.join(ROOT, file), path.join(copy, file));
  }
  fs.cpSync(nativeDir, path.join(copy, 'dist', 'native', native.folderName()), { recursive: true });
  const [packed] = JSON.parse(npm(['pack', '--json', '--pack-destination', dir, ...NPM_FLAGS], copy));
  const files = packed.files.map((file) => file.path);
  for (const binary of fs.readdirSync(nativeDir)) {
    assert.ok(files.includes(`dist/native/${native.folderName()}/${binary}`), `${binary} is packed`);
  }
  tarball = path.join(dir, packed.filename);
  return tarball;
}

// A new project with the tarball installed and the given files written.
function project(t, manifest, files) {
  const dir = path.join(scratch(t, 'corvantis-consumer-'), 'consumer');
  fs.mkdirSync(dir);
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name: 'consumer', version: '1.0.0', private: true, ...manifest }));
  npm(['install', packedTarball(), ...NPM_FLAGS], dir);
  for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(dir, name), text);
  return dir;
}

// A consumer's process: no preload, no folder from the test commands.
function runHost(dir, script, args) {
  return spawnSync(process.execPath, [script, ...args], { cwd: dir, encoding: 'utf8', env: withoutInjection() });
}

// The host script's last line, after an update installed from 1.0.0 to 2.0.0.
function assertInstalled(run, box, extra = {}) {
  assert.equal(run.status, 0, run.stdout + run.stderr);
  const lines = run.stdout.trim().split('\n');
  assert.equal(lines[0], '1/7 extracting');
  assert.deepEqual(JSON.parse(lines[lines.length - 1]), { recovered: 'nothing', version: '2.0.0', processes: 1, ...extra });
  assert.equal(installedVersion(box), '2.0.0');
}

const CJS_HOST = `'use strict';
const { installUpdate, recoverUpdate } = require('corvantis-native');
const sysbridge = require('corvantis-native/sysbridge');
const options = JSON.parse(process.argv[2]);

async function main() {
  const recovered = await recoverUpdate(options.recover);
  const update = await installUpdate(options.install, {
    onProgress: ({ step, steps, phase }) => console.log(\`\${step}/\${steps} \${phase}\`),
  });
  update.release();
  const memory = await sysbridge.applicationMemory();
  console.log(JSON.stringify({ recovered: recovered.outcome, version: update.version, processes: memory.processCount }));
}
main().catch((error) => { console.error(error.code, error.message); process.exitCode = 1; });
`;

test('a new CommonJS project installs the packed tarball and a host script installs an update with it', async (t) => {
  const dir = project(t, {}, { 'host.js': CJS_HOST });
  const box = sandbox(t);
  assertInstalled(runHost(dir, 'host.js', [JSON.stringify({ install: box.options, recover: box.recover })]), box);

  await t.test('without its native folder the package says which folder is missing and to reinstall', () => {
    const installed = path.join(dir, 'node_modules', 'corvantis-native');
    fs.rmSync(path.join(installed, 'dist'), { recursive: true });
    const folder = path.join(installed, 'dist', 'native', native.folderName());
    for (const entry of ['corvantis-native/sysbridge', 'corvantis-native/menubadge']) {
      const probe = spawnSync(process.execPath, ['-e', `try { require(${JSON.stringify(entry)}); } catch (error) {
        console.log(JSON.stringify({ name: error.name, code: error.code, step: error.step, message: error.message })); }`],
      { cwd: dir, encoding: 'utf8', env: withoutInjection() });
      const error = JSON.parse(probe.stdout);
      assert.deepEqual([error.name, error.code, error.step], ['NativeLoadError', 'ERR_CORVANTIS_NATIVE_MISSING', 'load']);
      assert.ok(error.message.includes(folder), error.message);
      assert.match(error.message, /reinstall it \(npm install corvantis-native/);
      assert.doesNotMatch(error.message, /npm run build/);
    }
    const library = spawnSync(process.execPath, ['-e',
      `require('corvantis-native').recoverUpdate(${JSON.stringify(box.recover)}).catch((e) => { console.error(e.code, e.message); process.exitCode = 3; })`],
    { cwd: dir, encoding: 'utf8', env: withoutInjection() });
    assert.equal(library.status, 3, library.stderr);
    assert.ok(library.stderr.includes(folder), library.stderr);
  });
});

// Named imports from the root and from each add-on, as an ES module and as
// strict TypeScript compiled for Node's own module system; both run the
// same road, valid in either language.
const ESM_ROAD = `configureTrayStatus(['extracting', 'installing']);
const recovered = await recoverUpdate(options.recover);
const update = await installUpdate(options.install, {
  onProgress: ({ step, steps, phase, fraction }) => {
    updateTrayStatus('Corvantis', phase, fraction, null);
    console.log(\`\${step}/\${steps} \${phase}\`);
  },
});
update.release();
const memory = await applicationMemory();
const outcome = { recovered: recovered.outcome, version: update.version, processes: memory.processCount };
`;

const ESM_HOST = `import { installUpdate, recoverUpdate, UpdateError } from 'corvantis-native';
import * as sysbridge from 'corvantis-native/sysbridge';
import { applicationMemory, releaseMacUpdateLease } from 'corvantis-native/sysbridge';
import { configureTrayStatus, updateTrayStatus } from 'corvantis-native/menubadge';

const options = JSON.parse(process.argv[2]);
${ESM_ROAD}
console.log(JSON.stringify({ ...outcome, names: Object.keys(sysbridge).length, lease: typeof releaseMacUpdateLease, error: typeof UpdateError }));
`;

const TS_HOST = `import { installUpdate, recoverUpdate, type InstallOptions } from 'corvantis-native';
import { applicationMemory, releaseMacUpdateLease } from 'corvantis-native/sysbridge';
import { configureTrayStatus, updateTrayStatus } from 'corvantis-native/menubadge';

const [, , argument] = process.argv;
if (argument === undefined) throw new Error('expected the options');
const options = JSON.parse(argument) as { install: InstallOptions; recover: Parameters<typeof recoverUpdate>[0] };
// Never called: with types that were any, the directive would be unused and fail the compilation.
export function leaseHandleRequired(): void {
  // @ts-expect-error: a lease handle is required
  releaseMacUpdateLease();
}
${ESM_ROAD}
console.log(JSON.stringify(outcome));
`;

const TSCONFIG = {
  compilerOptions: {
    target: 'ES2022', module: 'NodeNext', moduleResolution: 'NodeNext', strict: true,
    exactOptionalPropertyTypes: true, noUncheckedIndexedAccess: true, skipLibCheck: false,
    typeRoots: [NODE_TYPES], types: ['node'], outDir: 'out',
  },
  files: ['host.ts'],
};

test('a new ES module project imports the root and each add-on by name and installs an update', (t) => {
  const dir = project(t, { type: 'module' }, { 'host.mjs': ESM_HOST });
  const box = sandbox(t);
  const run = runHost(dir, 'host.mjs', [JSON.stringify({ install: box.options, recover: box.recover })]);
  assertInstalled(run, box, { names: 24, lease: 'function', error: 'function' });
});

test('a new strict TypeScript project compiles against the package\'s types and its host script installs an update', async (t) => {
  const dir = project(t, { type: 'module' }, {
    'host.ts': TS_HOST, 'tsconfig.json': JSON.stringify(TSCONFIG),
  });
  const compiled = spawnSync(process.execPath, [TSC, '-p', dir], { encoding: 'utf8' });
  assert.equal(compiled.status, 0, compiled.stdout + compiled.stderr);
  const script = path.join(dir, 'out', 'host.js');
  const box = sandbox(t);
  assertInstalled(runHost(dir, script, [JSON.stringify({ install: box.options, recover: box.recover })]), box);

  await t.test('a type error in the host script fails the compilation', () => {
    fs.writeFileSync(path.join(dir, 'host.ts'), `${TS_HOST}
const wrong: InstallOptions = { ...options.install, architecture: 'arm' };
`);
    const refused = spawnSync(process.execPath, [TSC, '-p', dir], { encoding: 'utf8' });
    assert.notEqual(refused.status, 0);
    assert.match(refused.stdout, /host\.ts\(\d+,\d+\): error TS2322: Type '"arm"' is not assignable to type 'Architecture'/);
  });
});
