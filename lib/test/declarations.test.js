'use strict';
// What each index.d.ts declares as values is exactly what the built module
// exports, function for function: a native function added without a
// declaration, or a declaration left behind by a removed one, fails here.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const ts = require('typescript');
const native = require('../native.js');

const ROOT = native.PACKAGE_ROOT;
const MODULES = [
  { declarations: 'packages/daemon-management/index.d.ts', load: () => native.loadAddon('sysbridge') },
  { declarations: 'desktop/index.d.ts', load: () => native.loadAddon('menubadge') },
  { declarations: 'packages/digest/index.d.ts', load: () => native.loadAddon('digest') },
  { declarations: 'lib/index.d.ts', load: () => require('../index.js') },
];

// Value exports (functions, constants, classes) with whether each is callable.
// The add-ons define their functions as non-enumerable properties.
function declaredValues(file) {
  const program = ts.createProgram([file], { strict: true, noEmit: true, types: [] });
  const checker = program.getTypeChecker();
  const source = program.getSourceFile(file);
  const values = {};
  for (const symbol of checker.getExportsOfModule(checker.getSymbolAtLocation(source))) {
    if ((symbol.flags & ts.SymbolFlags.Value) === 0) continue;
    const type = checker.getTypeOfSymbolAtLocation(symbol, source);
    values[symbol.name] = type.getCallSignatures().length > 0 || type.getConstructSignatures().length > 0 ? 'function' : 'value';
  }
  return values;
}

// The add-ons define their functions as non-enumerable properties.
function exportedValues(module) {
  return Object.fromEntries(Object.getOwnPropertyNames(module)
    .map((name) => [name, typeof module[name] === 'function' ? 'function' : 'value']));
}

test('each index.d.ts declares what its module exports', async (t) => {
  for (const row of MODULES) {
    await t.test(row.declarations, () => {
      const declared = declaredValues(path.join(ROOT, row.declarations));
      const exported = exportedValues(row.load());
      assert.ok(Object.keys(exported).length > 0, 'the module exports something');
      assert.deepEqual(sortKeys(declared), sortKeys(exported));
    });
  }
});

function sortKeys(object) {
  return Object.fromEntries(Object.entries(object).sort(([a], [b]) => a.localeCompare(b)));
}
