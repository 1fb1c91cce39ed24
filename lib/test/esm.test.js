'use strict';
// The ES module entries name their exports one by one (Node cannot see the
// names of an object assigned to module.exports): each must name exactly
// what its CommonJS module exports, the very same values, and nothing of
// the loader's. A function added to lib/index.js or to an add-on without
// its line in the .mjs entry fails here, naming it.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const ts = require('typescript');
const native = require('../native.js');

const ROOT = native.PACKAGE_ROOT;
const ENTRIES = [
  { name: 'corvantis-native', esm: 'lib/index.mjs', types: 'lib/index.d.mts', cjs: () => require('../index.js') },
  { name: 'corvantis-native/sysbridge', esm: 'lib/sysbridge.mjs', types: 'lib/sysbridge.d.mts',
    cjs: () => require('../sysbridge.js'), addon: () => native.loadAddon('sysbridge') },
  { name: 'corvantis-native/menubadge', esm: 'lib/menubadge.mjs', types: 'lib/menubadge.d.mts',
    cjs: () => require('../menubadge.js'), addon: () => native.loadAddon('menubadge') },
];

function difference(wanted, have) {
  return wanted.filter((name) => !have.includes(name)).sort();
}

function assertSameNames(actual, expected, where) {
  assert.deepEqual({ missing: difference(expected, actual), extra: difference(actual, expected) },
    { missing: [], extra: [] }, where);
}

// The value exports each declaration file gives an ES module importer, as
// TypeScript sees them under module NodeNext.
function declaredValues(files) {
  const program = ts.createProgram(files, {
    strict: true, noEmit: true, types: ['node'], module: ts.ModuleKind.NodeNext, moduleResolution: ts.ModuleResolutionKind.NodeNext,
  });
  const diagnostics = ts.getPreEmitDiagnostics(program).map((d) => ts.flattenDiagnosticMessageText(d.messageText, '\n'));
  assert.deepEqual(diagnostics, [], 'the declarations compile');
  const checker = program.getTypeChecker();
  const isValue = (symbol) => (symbol.flags & ts.SymbolFlags.Value) !== 0 ||
    ((symbol.flags & ts.SymbolFlags.Alias) !== 0 && (checker.getAliasedSymbol(symbol).flags & ts.SymbolFlags.Value) !== 0);
  return new Map(files.map((file) => {
    const source = program.getSourceFile(file);
    return [file, checker.getExportsOfModule(checker.getSymbolAtLocation(source)).filter(isValue).map((symbol) => symbol.name)];
  }));
}

test('each ES module entry exports exactly its CommonJS module\'s names and values', async (t) => {
  for (const entry of ENTRIES) {
    await t.test(entry.name, async () => {
      const namespace = await import(path.join(ROOT, entry.esm));
      const cjs = entry.cjs();
      const names = Object.keys(namespace);
      assertSameNames(names, Object.keys(cjs), `${entry.esm} names every export of the CommonJS module, and only those`);
      for (const name of names) assert.equal(namespace[name], cjs[name], `${name} is the CommonJS module's own value`);
      assert.ok(names.length > 0);
      if (entry.addon) {
        const addon = entry.addon();
        assertSameNames(Object.keys(cjs), Object.getOwnPropertyNames(addon), 'the CommonJS module lists the add-on\'s functions');
        for (const name of names) assert.equal(typeof namespace[name], 'function', `${name} is a function`);
      }
    });
  }
});

test('each ES module entry\'s declarations name what it exports', async (t) => {
  const declared = declaredValues(ENTRIES.map((entry) => path.join(ROOT, entry.types)));
  for (const entry of ENTRIES) {
    await t.test(entry.types, async () => {
      const namespace = await import(path.join(ROOT, entry.esm));
      assertSameNames(declared.get(path.join(ROOT, entry.types)), Object.keys(namespace),
        `${entry.types} declares the values of ${entry.esm}`);
    });
  }
});

// From inside the package its own name resolves through package.json's
// exports as it does for a consumer.
test('import finds each ES module entry and require each CommonJS module through the package\'s exports', async (t) => {
  for (const entry of ENTRIES) {
    await t.test(entry.name, async () => {
      assert.equal(await import(entry.name), await import(path.join(ROOT, entry.esm)));
      assert.equal(require(entry.name), entry.cjs());
    });
  }
});
