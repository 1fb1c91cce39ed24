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

// What ships is the plain build (npm pack leaves the sanitizer's folder
// out, and that build links more, without --as-needed): the suite checks
// the plain folder whichever build it runs against.
const shipped = native.defaultDir();
const built = fs.existsSync(shipped);
const binaries = built ? fs.readdirSync(shipped).map((name) => path.join(shipped, name)) : [];
const skip = built ? false : `${shipped} is not built`;

function needed(file) {
  const dynamic = execFileSync('readelf', ['-d', file], { encoding: 'utf8' });
  return [...dynamic.matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)].map((match) => match[1]);
}

// A consumer's process preloads nothing (the sanitizer suites preload
// their runtime, which ldd would list for every binary).
const CONSUMER_ENVIRONMENT = Object.fromEntries(Object.entries(process.env).filter(([name]) => name !== 'LD_PRELOAD'));

// soname => resolved path, as the dynamic loader would find it.
function resolved(file) {
  const output = execFileSync('ldd', [file], { encoding: 'utf8', env: CONSUMER_ENVIRONMENT });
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

// The Debian package that installed each file, asked of dpkg once for
// all of them; merged /usr means a package may have registered a file
// under /lib or under /usr/lib.
function debianPackages(files) {
  const spellings = new Map();
  for (const file of files) {
    const real = fs.realpathSync(file);
    const names = new Set([file, real]);
    for (const name of [file, real]) names.add(name.startsWith('/usr/') ? name.slice(4) : `/usr${name}`);
    spellings.set(file, [...names]);
  }
  const query = spawnSync('dpkg', ['-S', ...new Set([...spellings.values()].flat())], { encoding: 'utf8' });
  const owners = new Map();
  for (const line of query.stdout.split('\n')) {
    const owned = /^([^:,\s]+)(?::[^:\s]+)?: (\/.+)$/.exec(line);
    if (owned) owners.set(owned[2], owned[1]);
  }
  return new Map(files.map((file) => [file, spellings.get(file).map((name) => owners.get(name)).find(Boolean) || null]));
}

function readmeCommand() {
  const readme = fs.readFileSync(path.join(native.PACKAGE_ROOT, 'README.md'), 'utf8');
  const line = /^# the shared libraries.*\n(apt-get install .*)$/m.exec(readme);
  assert.ok(line, 'the README gives the apt-get line of the shared libraries');
  return line[1].split(/\s+/).slice(2).filter((word) => !word.startsWith('-'));
}

// Every package the given ones bring along when apt-get installs them,
// from the dependencies of the installed packages.
function dependencyClosure(packages) {
  const query = spawnSync('dpkg-query', ['-W', '-f=${Package}\t${Depends}, ${Pre-Depends}\n'], { encoding: 'utf8' });
  const depends = new Map(query.stdout.split('\n').filter(Boolean).map((line) => {
    const [name, list] = line.split('\t');
    return [name, list.split(/[,|]/).map((item) => item.trim().split(/[\s:(]/)[0]).filter(Boolean)];
  }));
  const closure = new Set();
  const pending = [...packages];
  while (pending.length > 0) {
    const name = pending.pop();
    if (closure.has(name)) continue;
    closure.add(name);
    pending.push(...(depends.get(name) || []));
  }
  return closure;
}

// soname => path of the libraries the loader's cache knows, where a
// library a binary opens by its soname is found.
function cached() {
  const output = execFileSync('ldconfig', ['-p'], { encoding: 'utf8' });
  const libraries = new Map();
  for (const line of output.split('\n')) {
    const entry = /^\s*(\S+) \(([^)]*)\) => (\/\S+)$/.exec(line);
    if (entry && entry[2].includes('x86-64') && !libraries.has(entry[1])) libraries.set(entry[1], entry[3]);
  }
  return libraries;
}

const shippedLibraries = binaries.map((file) => path.basename(file)).filter((name) => /\.so(\.\d+)*$/.test(name));
const direct = new Map();
const linkedBy = new Map();
const found = binaries.map((file) => ({ file, libraries: resolved(file) }));
const opened = built ? cached() : new Map();
const openedFiles = Object.keys(native.OPENED_LIBRARIES).map((soname) => opened.get(soname)).filter(Boolean);
const owners = debianPackages([...new Set([...found.flatMap(({ libraries }) => [...libraries.values()].filter(Boolean)),
  ...openedFiles])]);
for (const { file, libraries } of found) {
  for (const soname of needed(file)) {
    if (shippedLibraries.includes(soname)) continue;
    assert.ok(libraries.get(soname), `${path.basename(file)} finds ${soname}`);
    direct.set(soname, owners.get(libraries.get(soname)));
    linkedBy.set(soname, [...(linkedBy.get(soname) || []), path.basename(file)]);
  }
}
// Libraries opened at run time count as linked by the binaries that open them.
for (const [soname, names] of Object.entries(native.OPENED_LIBRARIES)) {
  if (!built) continue;
  direct.set(soname, owners.get(opened.get(soname)) || null);
  linkedBy.set(soname, [...new Set([...(linkedBy.get(soname) || []), ...names])]);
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

// A binary named as opening a library does open it, by its soname, and
// does not link it: else the list would outlive the code it describes.
test('the libraries the binaries open are found by their soname and opened, not linked', { skip }, () => {
  for (const [soname, names] of Object.entries(native.OPENED_LIBRARIES)) {
    assert.ok(opened.get(soname), `the loader's cache has ${soname}`);
    for (const name of names) {
      const file = path.join(shipped, name);
      assert.ok(fs.readFileSync(file).includes(Buffer.from(`${soname}\0`)), `${name} names ${soname}`);
      assert.ok(!needed(file).includes(soname), `${name} opens ${soname} rather than linking it`);
    }
  }
});

test('the loader knows which libraries ship in the package', { skip }, () => {
  assert.deepEqual([...native.SHIPPED_LIBRARIES].sort(), shippedLibraries.sort());
});

test('the loader names the Debian package of every library the binaries link, and of no other', { skip }, () => {
  assert.deepEqual(Object.fromEntries([...direct].sort()), Object.fromEntries(Object.entries(native.DEBIAN_PACKAGES).sort()));
});

test('the README\'s apt-get line names the packages of every library the binaries link, and no other', { skip }, () => {
  assert.deepEqual(readmeCommand().sort(), [...new Set(direct.values())].sort());
});

test('installing the README\'s packages brings every library ldd finds for every shipped binary', { skip }, () => {
  const closure = dependencyClosure(readmeCommand());
  for (const { file, libraries } of found) {
    for (const [soname, where] of libraries) {
      assert.ok(where, `${path.basename(file)}: ${soname} is found`);
      if (shippedLibraries.includes(soname)) {
        assert.equal(path.dirname(where), shipped, `${soname} is the package's own`);
        continue;
      }
      const owner = owners.get(where);
      assert.ok(closure.has(owner), `${path.basename(file)}: ${soname} comes with ${owner}, not brought by the README's packages`);
    }
  }
});

test('the README\'s table says which binary links which library of which package', { skip }, () => {
  const expected = {};
  for (const [soname, owner] of direct) {
    const row = expected[owner] || { libraries: [], binaries: [] };
    row.libraries = [...row.libraries, soname].sort();
    row.binaries = [...new Set([...row.binaries, ...linkedBy.get(soname)])].sort();
    expected[owner] = row;
  }
  assert.deepEqual(readmeTable(), expected);
});
