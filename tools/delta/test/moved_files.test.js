'use strict';
// Files moved or renamed between two versions: create finds each new file
// without an old namesake among the old files (the same bytes, the same
// name elsewhere, a similar size and kind), so that a renamed folder costs
// about what its changes cost, and apply rebuilds the new bundle byte for
// byte from the installed files at their old paths.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {
  scratch, writeTree, makeStaging, createDelta, apply, snapshot, parseDelta, METHOD, noise,
} = require('./fixtures.js');

const APP = 'Corvantis.app';

// Text that compresses like text but differs from file to file, so that
// a file sent again costs what compressing it costs.
function prose(length, seed) {
  const words = noise(4 * length, seed).toString('hex').match(/.{1,7}/g);
  return Buffer.from(words.join(' ').slice(0, length));
}

// A module folder of scripts and images, and a framework executable.
function version(folder, framework, edited) {
  const tree = { 'Contents/Info.plist': '<plist>1</plist>\n' };
  for (let i = 0; i < 40; i++) {
    const content = i % 4 === 0 ? noise(6000 + 97 * i, `image${i}`) : prose(3000 + 53 * i, `script${i}`);
    const changed = edited && i % 10 === 1 ? Buffer.concat([content, Buffer.from(`// edit ${i}\n`)]) : content;
    tree[`Contents/Resources/${folder}/file${String(i).padStart(2, '0')}${i % 4 === 0 ? '.png' : '.js'}`] = changed;
  }
  const code = noise(300000, 'framework code');
  const binary = edited ? Buffer.concat([code.subarray(0, 150000), noise(2000, 'inserted code'), code.subarray(150000)]) : code;
  tree[`Contents/Frameworks/${framework}.framework/${framework}`] = { data: binary, mode: 0o755 };
  return tree;
}

function deltaOf(dir, name, oldTree, newTree) {
  const oldApp = writeTree(path.join(dir, name, 'old', APP), oldTree);
  const newApp = writeTree(path.join(dir, name, 'new', APP), newTree);
  const file = createDelta(oldApp, newApp, path.join(dir, name, 'update.delta'));
  return { oldApp, newApp, file, size: fs.statSync(file).size };
}

test('a renamed folder and a renamed executable cost about what their changes cost', (t) => {
  const dir = scratch(t);
  const before = version('module', 'Engine', false);
  const unmoved = deltaOf(dir, 'unmoved', before, version('module', 'Engine', true));
  const moved = deltaOf(dir, 'moved', before, version('renamed-module', 'Motor', true));
  t.diagnostic(`delta of the pair without the renames ${unmoved.size} bytes, with them ${moved.size} bytes`);

  // What sending the moved files again would cost, at the least: the
  // images and the executable do not compress.
  const images = Object.entries(before).filter(([name]) => name.endsWith('.png')).reduce((sum, [, data]) => sum + data.length, 0);
  assert.ok(images > 50000);
  // The source paths and the table's other changes cost a few hundred
  // bytes; anything carried again would cost tens of thousands.
  assert.ok(moved.size < unmoved.size + 2048, `moved ${moved.size}, unmoved ${unmoved.size}`);

  const staging = makeStaging(path.join(dir, 'moved'));
  const result = apply(moved.oldApp, moved.file, staging);
  assert.equal(result.stderr, '');
  assert.equal(result.status, 0);
  assert.deepEqual(snapshot(path.join(staging, APP)), snapshot(moved.newApp));

  // Unchanged files were kept from their old paths, the edited ones and
  // the executable rebuilt from theirs.
  const entries = parseDelta(fs.readFileSync(moved.file)).entries;
  const entryOf = (relative) => entries.find((e) => e.path === `${APP}/${relative}`);
  assert.deepEqual(entryOf('Contents/Resources/renamed-module/file00.png'),
    { ...entryOf('Contents/Resources/renamed-module/file00.png'), method: METHOD.keep, source: `${APP}/Contents/Resources/module/file00.png` });
  const script = entryOf('Contents/Resources/renamed-module/file11.js');
  assert.equal(script.source, `${APP}/Contents/Resources/module/file11.js`);
  assert.ok(script.method === METHOD.patch || script.method === METHOD.prefix, `method ${script.method}`);
  const executable = entryOf('Contents/Frameworks/Motor.framework/Motor');
  assert.equal(executable.source, `${APP}/Contents/Frameworks/Engine.framework/Engine`);
  assert.ok(executable.method === METHOD.patch || executable.method === METHOD.prefix, `method ${executable.method}`);
});

// Rows: an old bundle, a new one, the source each named file must get
// ('' for its own path or none).
const roads = [
  {
    name: 'a copy of a file the new bundle still has is kept from it',
    old: { 'Contents/a.bin': noise(5000, 'a') },
    next: { 'Contents/a.bin': noise(5000, 'a'), 'Contents/copy/b.bin': noise(5000, 'a') },
    sources: { 'Contents/copy/b.bin': 'Contents/a.bin' },
    methods: { 'Contents/copy/b.bin': METHOD.keep },
  },
  {
    name: 'the same name elsewhere, the one the new bundle lacks before one it keeps',
    old: { 'Contents/x/data.txt': prose(9000, 'x'), 'Contents/y/data.txt': prose(9000, 'y') },
    next: { 'Contents/x/data.txt': prose(9000, 'x'), 'Contents/z/data.txt': Buffer.concat([prose(9000, 'y'), Buffer.from('more')]) },
    sources: { 'Contents/z/data.txt': 'Contents/y/data.txt' },
  },
  {
    // Every module has a main.js; another one of exactly the edited
    // file's size must not win over the one at the same place below the
    // renamed folder.
    name: 'the same name in a renamed folder, from the same place below it',
    old: {
      'Contents/app/m1/main.js': prose(5000, 'm1'), 'Contents/app/m2/main.js': prose(5000, 'm2'), 'Contents/app/m3/main.js': prose(5010, 'm3'),
    },
    next: {
      'Contents/application/m1/main.js': prose(5000, 'm1'), 'Contents/application/m2/main.js': Buffer.concat([prose(5000, 'm2'), Buffer.from('edit edit!')]),
      'Contents/application/m3/main.js': prose(5010, 'm3'),
    },
    sources: { 'Contents/application/m2/main.js': 'Contents/app/m2/main.js', 'Contents/application/m1/main.js': 'Contents/app/m1/main.js' },
    methods: { 'Contents/application/m1/main.js': METHOD.keep },
  },
  {
    name: 'a similar size and kind among the files the new bundle lacks',
    old: { 'Contents/old.dylib': { data: noise(40000, 'lib'), mode: 0o755 }, 'Contents/old.txt': noise(40000, 'other') },
    next: { 'Contents/new.dylib': { data: Buffer.concat([noise(40000, 'lib'), noise(100, 'tail')]), mode: 0o755 } },
    sources: { 'Contents/new.dylib': 'Contents/old.dylib' },
  },
  {
    name: 'nothing alike: the file is added',
    old: { 'Contents/old.txt': noise(40000, 'other') },
    next: { 'Contents/new.bin': noise(3000, 'unrelated') },
    sources: { 'Contents/new.bin': '' },
    methods: { 'Contents/new.bin': METHOD.compressed },
  },
];

test('each road of the match finds the file it should', async (t) => {
  for (const row of roads) {
    await t.test(row.name, (t) => {
      const dir = scratch(t);
      const pair = deltaOf(dir, 'pair', row.old, row.next);
      const entries = parseDelta(fs.readFileSync(pair.file)).entries;
      for (const [relative, source] of Object.entries(row.sources)) {
        const e = entries.find((x) => x.path === `${APP}/${relative}`);
        assert.equal(e.source, source && `${APP}/${source}`, relative);
        if (row.methods?.[relative] !== undefined) assert.equal(e.method, row.methods[relative], relative);
      }
      const staging = makeStaging(dir);
      const result = apply(pair.oldApp, pair.file, staging);
      assert.equal(result.status, 0, result.stderr);
      assert.deepEqual(snapshot(path.join(staging, APP)), snapshot(pair.newApp));
    });
  }
});
