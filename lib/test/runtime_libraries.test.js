'use strict';
// The shared libraries a consumer's machine needs to run the binaries: the
// README's apt-get line and the loader's table of Debian packages must name
// exactly the packages behind the libraries every shipped binary links,
// and installing those packages must bring every library ldd resolves.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');
const native = require('../native.js');
const { nativeDir } = require('../../scripts/lib/native.js');

// The sanitizer build also links its runtimes, which no consumer gets.
const SANITIZER_RUNTIMES = ['libasan.so.8', 'libubsan.so.1'];
const sanitized = path.basename(nativeDir).endsWith('-sanitize');

const binaries = fs.readdirSync(nativeDir).map((name) => path.join(nativeDir, name));

function needed(file) {
  const dynamic = execFileSync('readelf', ['-d', file], { encoding: 'utf8' });
  return [...dynamic.matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)].map((match) => match[1])
    .filter((soname) => !(sanitized && SANITIZER_RUNTIMES.includes(soname)));
}

// soname => resolved path, as the dynamic loader would find it.
function resolved(file) {
  const output = execFileSync('ldd', [file], { encoding: 'utf8' });
  const libraries = new Map();
  for (const line of output.split('\n')) {
    const linked = /^\s*(\S+) => (.+?) \(0x[0-9a-f]+\)$/.exec(line);
    const direct = /^\s*(\/\S+) \(0x[0-9a-f]+\)$/.exec(line);
    if (/ => not found$/.test(line)) libraries.set(line.trim().split(' ')[0], null);
    else if (linked) libraries.set(linked[1], linked[2]);
    else if (direct) libraries.set(path.basename(direct[1]), direct[1]);
  }
  return libraries;
}

// The Debian package that installed a file; merged /usr means the package
// may have registered it under /lib or under /usr/lib.
function debianPackage(file) {
  const real = fs.realpathSync(file);
  const candidates = new Set([file, real]);
  for (const name of [file, real]) {
    candidates.add(name.startsWith('/usr/') ? name.slice(4) : `/usr${name}`);
  }
  for (const candidate of candidates) {
    const query = spawnSync('dpkg', ['-S', candidate], { encoding: 'utf8' });
    const owner = query.status === 0 && query.stdout.split('\n').find((line) => line.includes(': /'));
    if (owner) return owner.split(':')[0];
  }
  return null;
}

function readmeCommand() {
  const readme = fs.readFileSync(path.join(native.PACKAGE_ROOT, 'README.md'), 'utf8');
  const line = /^# the shared libraries.*\n(apt-get install .*)$/m.exec(readme);
  assert.ok(line, 'the README gives the apt-get line of the shared libraries');
  return line[1].split(/\s+/).slice(2).filter((word) => !word.startsWith('-'));
}

// Every package the given ones bring along when apt-get installs them.
function dependencyClosure(packages) {
  const closure = new Set();
  const pending = [...packages];
  while (pending.length > 0) {
    const name = pending.pop();
    if (closure.has(name)) continue;
    closure.add(name);
    const query = spawnSync('dpkg-query', ['-W', '-f=${Depends}, ${Pre-Depends}', name], { encoding: 'utf8' });
    if (query.status !== 0) continue;
    for (const alternative of query.stdout.split(/[,|]/)) {
      const dependency = alternative.trim().split(/[\s:(]/)[0];
      if (dependency) pending.push(dependency);
    }
  }
  return closure;
}

const shippedLibraries = binaries.map((file) => path.basename(file)).filter((name) => /\.so(\.\d+)*$/.test(name));
const direct = new Map();
const linkedBy = new Map();
for (const file of binaries) {
  const libraries = resolved(file);
  for (const soname of needed(file)) {
    if (shippedLibraries.includes(soname)) continue;
    assert.ok(libraries.get(soname), `${path.basename(file)} finds ${soname}`);
    direct.set(soname, debianPackage(libraries.get(soname)));
    linkedBy.set(soname, [...(linkedBy.get(soname) || []), path.basename(file)]);
  }
}

// The README's table: package => { libraries, binaries }, "every binary" spelt out.
function readmeTable() {
  const readme = fs.readFileSync(path.join(native.PACKAGE_ROOT, 'README.md'), 'utf8');
  const section = readme.slice(readme.indexOf('## Runtime libraries'), readme.indexOf('\n## ', readme.indexOf('## Runtime libraries') + 1));
  const names = (cell) => [...cell.matchAll(/`([^`]+)`/g)].map((match) => match[1]).sort();
  const table = {};
  for (const row of section.matchAll(/^\| `([^`]+)` \| (.+?) \| (.+?) \|$/gm)) {
    const every = row[3] === 'every binary';
    table[row[1]] = { libraries: names(row[2]), binaries: every ? binaries.map((file) => path.basename(file)).sort() : names(row[3]) };
  }
  return table;
}

test('the loader knows which libraries ship in the package', () => {
  assert.deepEqual([...native.SHIPPED_LIBRARIES].sort(), shippedLibraries.sort());
});

test('the loader names the Debian package of every library the binaries link, and of no other', () => {
  assert.deepEqual(Object.fromEntries([...direct].sort()), Object.fromEntries(Object.entries(native.DEBIAN_PACKAGES).sort()));
});

test('the README\'s apt-get line names the packages of every library the binaries link, and no other', () => {
  assert.deepEqual(readmeCommand().sort(), [...new Set(direct.values())].sort());
});

test('installing the README\'s packages brings every library ldd finds for every shipped binary', () => {
  const closure = dependencyClosure(readmeCommand());
  const sanitizerPackages = sanitized ? new Set(['libasan8', 'libubsan1']) : new Set();
  for (const file of binaries) {
    for (const [soname, where] of resolved(file)) {
      assert.ok(where, `${path.basename(file)}: ${soname} is found`);
      if (shippedLibraries.includes(soname)) {
        assert.equal(path.dirname(where), nativeDir, `${soname} is the package's own`);
        continue;
      }
      const owner = debianPackage(where);
      assert.ok(closure.has(owner) || sanitizerPackages.has(owner), `${path.basename(file)}: ${soname} comes with ${owner}, not brought by the README's packages`);
    }
  }
});

test('the README\'s table says which binary links which library of which package', () => {
  const expected = {};
  for (const [soname, owner] of direct) {
    const row = expected[owner] || { libraries: [], binaries: [] };
    row.libraries = [...row.libraries, soname].sort();
    row.binaries = [...new Set([...row.binaries, ...linkedBy.get(soname)])].sort();
    expected[owner] = row;
  }
  assert.deepEqual(readmeTable(), expected);
});
