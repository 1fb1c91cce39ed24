'use strict';
// The README's command for making an update archive, run as written on a
// small bundle with a framework's links: corvantis-unzip accepts what it
// makes, with the digest and byte count it prints, and the same command on
// a bundle that breaks one of the README's rules makes an archive the
// extractor refuses with its line.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { unzipPath } = require('../../scripts/lib/native.js');
const { treeDigest } = require('../../scripts/lib/tree-digest.js');
const { readmeBlocks } = require('./readme-blocks.js');
const { scratch } = require('./fixtures.js');

const EXTRACTION_LINE = 'The update archive cannot be extracted safely.\n';
const commands = readmeBlocks().filter((block) => block.language === 'sh' && block.run).map((block) => block.code).join('');

// Corvantis.app with a framework laid out as macOS builds have it.
function makeBundle(dir) {
  const app = path.join(dir, 'Corvantis.app');
  const framework = path.join(app, 'Contents', 'Frameworks', 'Engine.framework');
  fs.mkdirSync(path.join(app, 'Contents', 'MacOS'), { recursive: true });
  fs.mkdirSync(path.join(app, 'Contents', 'Resources', 'en.lproj'), { recursive: true });
  fs.mkdirSync(path.join(framework, 'Versions', 'A'), { recursive: true });
  fs.writeFileSync(path.join(app, 'Contents', 'Info.plist'), '<?xml version="1.0"?>\n<plist version="1.0"><dict/></plist>\n');
  fs.writeFileSync(path.join(app, 'Contents', 'MacOS', 'Corvantis'), '#!/bin/sh\n', { mode: 0o755 });
  fs.writeFileSync(path.join(app, 'Contents', 'Resources', 'en.lproj', 'Main.strings'), '"Hello" = "Hello";\n');
  fs.writeFileSync(path.join(framework, 'Versions', 'A', 'Engine'), Buffer.alloc(4096, 7));
  fs.symlinkSync('A', path.join(framework, 'Versions', 'Current'));
  fs.symlinkSync('Versions/Current/Engine', path.join(framework, 'Engine'));
  return app;
}

// Each row spoils the fixture bundle in one way the README names.
const CASES = [
  { name: 'a bundle that keeps every rule', spoil: () => {}, accepted: true },
  { name: 'a link to nothing', spoil: (app) => fs.symlinkSync('Missing.strings', path.join(app, 'Contents', 'Resources', 'Gone.strings')) },
  { name: 'a link that climbs out of its folder', spoil: (app) => fs.symlinkSync('../Info.plist', path.join(app, 'Contents', 'MacOS', 'Info.plist')) },
  { name: 'a link that leads to itself', spoil: (app) => fs.symlinkSync('Loop', path.join(app, 'Contents', 'Loop')) },
  { name: 'a set-user-ID program', spoil: (app) => fs.chmodSync(path.join(app, 'Contents', 'MacOS', 'Corvantis'), 0o4755) },
];

test('the README\'s archive command makes archives corvantis-unzip accepts, and only under the README\'s rules', async (t) => {
  assert.match(commands, /zip .*Corvantis\.zip Corvantis\.app/, 'the README gives the archive command');
  for (const row of CASES) {
    await t.test(row.name, () => {
      const dir = scratch(t, 'corvantis-archive-');
      const app = makeBundle(dir);
      row.spoil(app);
      const made = spawnSync('bash', ['-euo', 'pipefail', '-c', commands], { cwd: dir, encoding: 'utf8' });
      assert.equal(made.status, 0, made.stderr);
      const [digest, size] = made.stdout.trim().split('\n').slice(-2);
      const staging = path.join(dir, 'staging');
      fs.mkdirSync(staging, { mode: 0o700 });
      const extracted = spawnSync(unzipPath, [path.join(dir, 'Corvantis.zip'), staging, digest, size], { encoding: 'utf8' });
      if (row.accepted) {
        assert.deepEqual([extracted.status, extracted.stderr], [0, '']);
        assert.equal(treeDigest(path.join(staging, 'Corvantis.app'), { modes: true }), treeDigest(app, { modes: true }));
      } else {
        assert.deepEqual([extracted.status, extracted.stderr], [1, EXTRACTION_LINE]);
      }
    });
  }
});
