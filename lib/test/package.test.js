'use strict';
// The package as a user meets it: what npm pack puts in it, and a new
// project that installs the tarball and runs a short host script, which
// installs a real update through the package's own entry points and finds
// the binaries in the package's own native folder.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const native = require('../native.js');
const { sandbox, scratch, installedVersion } = require('./fixtures.js');

const ROOT = native.PACKAGE_ROOT;
const NPM_FLAGS = ['--offline', '--no-audit', '--no-fund', '--loglevel=error'];

function npm(args, cwd) {
  const run = spawnSync('npm', args, { cwd, encoding: 'utf8', env: { ...process.env, npm_config_update_notifier: 'false' } });
  assert.equal(run.status, 0, `npm ${args.join(' ')}: ${run.stdout}${run.stderr}`);
  return run.stdout;
}

function packedFiles(cwd) {
  const [listing] = JSON.parse(npm(['pack', '--dry-run', '--json', ...NPM_FLAGS], cwd));
  return listing.files.map((file) => file.path).sort();
}

test('the package holds the library, the types and the native folder, and nothing of the project\'s own', () => {
  const files = packedFiles(ROOT);
  for (const wanted of ['package.json', 'lib/index.js', 'lib/index.d.ts', 'lib/tree-worker.js', 'lib/native.js',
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
// runs against (the plain or the sanitizer build), packed by npm.
function packCopy(dir) {
  const copy = path.join(dir, 'package');
  for (const file of packedFiles(ROOT).filter((name) => !name.startsWith('dist/'))) {
    fs.mkdirSync(path.dirname(path.join(copy, file)), { recursive: true });
    fs.copyFileSync(path.join(ROOT, file), path.join(copy, file));
  }
  fs.cpSync(native.nativeDir(), path.join(copy, 'dist', 'native', native.folderName()), { recursive: true });
  const [packed] = JSON.parse(npm(['pack', '--json', '--pack-destination', dir, ...NPM_FLAGS], copy));
  const files = packed.files.map((file) => file.path);
  for (const binary of ['sysbridge.node', 'menubadge.node', 'libcorvantis-appkit.so', 'corvantis-unzip', 'corvantis-warden']) {
    assert.ok(files.includes(`dist/native/${native.folderName()}/${binary}`), `${binary} is packed`);
  }
  return path.join(dir, packed.filename);
}

const HOST_SCRIPT = `'use strict';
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

function consumerEnvironment() {
  const env = { ...process.env };
  delete env.CORVANTIS_NATIVE_DIR;
  return env;
}

test('a new project installs the packed tarball and a host script installs an update with it', async (t) => {
  const dir = scratch(t, 'corvantis-pack-');
  const tarball = packCopy(dir);
  const project = path.join(dir, 'consumer');
  fs.mkdirSync(project);
  fs.writeFileSync(path.join(project, 'package.json'), JSON.stringify({ name: 'consumer', version: '1.0.0', private: true }));
  npm(['install', tarball, ...NPM_FLAGS], project);
  fs.writeFileSync(path.join(project, 'host.js'), HOST_SCRIPT);

  const box = sandbox(t);
  const run = spawnSync(process.execPath, ['host.js', JSON.stringify({ install: box.options, recover: box.recover })],
    { cwd: project, encoding: 'utf8', env: consumerEnvironment() });
  assert.equal(run.status, 0, run.stdout + run.stderr);
  const lines = run.stdout.trim().split('\n');
  assert.equal(lines[0], '1/7 extracting');
  assert.deepEqual(JSON.parse(lines[lines.length - 1]), { recovered: 'nothing', version: '2.0.0', processes: 1 });
  assert.equal(installedVersion(box), '2.0.0');

  await t.test('without its native folder the package says which folder is missing', () => {
    const installed = path.join(project, 'node_modules', 'corvantis-native');
    fs.rmSync(path.join(installed, 'dist'), { recursive: true });
    const folder = path.join(installed, 'dist', 'native', native.folderName());
    for (const entry of ['corvantis-native/sysbridge', 'corvantis-native/menubadge']) {
      const probe = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(entry)})`],
        { cwd: project, encoding: 'utf8', env: consumerEnvironment() });
      assert.notEqual(probe.status, 0);
      assert.ok(probe.stderr.includes(folder), probe.stderr);
      assert.match(probe.stderr, /ERR_CORVANTIS_NATIVE_MISSING/);
    }
    const library = spawnSync(process.execPath, ['-e',
      `require('corvantis-native').recoverUpdate(${JSON.stringify(box.recover)}).catch((e) => { console.error(e.code, e.message); process.exitCode = 3; })`],
    { cwd: project, encoding: 'utf8', env: consumerEnvironment() });
    assert.equal(library.status, 3, library.stderr);
    assert.ok(library.stderr.includes(folder), library.stderr);
  });
});
