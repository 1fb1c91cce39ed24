'use strict';
// The large signed bundle the verification benchmarks measure: about 300 MB
// in about 5000 files (ten of 16 MB, the rest small), built once into the
// build directory and rebuilt when the recipe changes; and the baseline
// they are held against, one `openssl dgst -sha256` pass over its files.
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { buildApp } = require('../../platform/security/fixtures/bundle-builder');

const FILE_COUNT = 5000;
const LARGE_FILES = 10;
const LARGE_SIZE = 16 << 20;
const SMALL_AVERAGE = 24 << 10;
const EXECUTABLE_DATA = 8 << 20;
const RECIPE = 'v2';
const REQUIREMENT = 'identifier "com.corvantis.desktop"';

function resources() {
  // app.txt is what the builder's sealed link current.txt names: a link to
  // nothing is refused.
  const files = { 'Resources/app.txt': 'Corvantis resources\n' };
  for (let i = 0; i < FILE_COUNT - LARGE_FILES; i++) {
    const size = (i * 7919) % (2 * SMALL_AVERAGE) + 1;
    files[`Resources/set${i % 50}/item${i}.dat`] = Buffer.alloc(size, i % 251);
  }
  for (let i = 0; i < LARGE_FILES; i++) files[`Resources/large/blob${i}.bin`] = Buffer.alloc(LARGE_SIZE, i + 1);
  return files;
}

// dir/Corvantis.app of the given version (the builder's 1.2.3 by default).
function largeBundle(dir, version) {
  const marker = path.join(dir, version ? `${RECIPE}-${version}` : RECIPE);
  const app = path.join(dir, 'Corvantis.app');
  if (!fs.existsSync(marker)) {
    fs.rmSync(dir, { recursive: true, force: true });
    fs.mkdirSync(dir, { recursive: true });
    buildApp(dir, { resources: resources(), executableData: EXECUTABLE_DATA, ...(version ? { version } : {}) });
    fs.writeFileSync(marker, '');
  }
  return app;
}

function regularFiles(root) {
  const out = [];
  for (const entry of fs.readdirSync(root, { withFileTypes: true })) {
    const full = path.join(root, entry.name);
    if (entry.isDirectory()) out.push(...regularFiles(full));
    else if (entry.isFile()) out.push(full);
  }
  return out;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function timeOpenssl(files) {
  const start = process.hrtime.bigint();
  execFileSync('openssl', ['dgst', '-sha256', ...files], { maxBuffer: 64 << 20 });
  return Number(process.hrtime.bigint() - start) / 1e6;
}

module.exports = { REQUIREMENT, largeBundle, regularFiles, median, timeOpenssl };
