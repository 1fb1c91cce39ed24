'use strict';
// The README's code cannot drift from the package: every js and ts block
// is type-checked against the package's own types as a consumer imports
// them (strict, exactOptionalPropertyTypes, noUncheckedIndexedAccess,
// module NodeNext), and a `js run` block also runs against the build under
// test. sh blocks are commands to read (an `sh run` block is run by
// archive_command.test.js) and text blocks are illustrations; any other
// tag, or none, fails, so that no block escapes by accident.
//
// The blocks compile without a prelude: a block that needs values from its
// surroundings takes them as parameters. Should one ever need a free name,
// declare it in PRELUDE below, so the assumption stays visible here.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const ts = require('typescript');
const native = require('../native.js');
const { readmeBlocks } = require('./readme-blocks.js');
const { scratch } = require('./fixtures.js');

const ROOT = native.PACKAGE_ROOT;
const LANGUAGES = { js: ['run'], ts: [], sh: ['run'], text: [] };
const PRELUDE = 'export {};\n';

const blocks = readmeBlocks();
const checked = blocks.filter((block) => block.language === 'js' || block.language === 'ts');

test('every README block is tagged with a language the suite knows', () => {
  assert.ok(checked.length > 0, 'the README has code to check');
  for (const block of blocks) {
    assert.ok(Object.hasOwn(LANGUAGES, block.language), `README line ${block.line}: tag "${block.language}" is one of ${Object.keys(LANGUAGES).join(', ')}`);
    for (const flag of block.flags) {
      assert.ok(LANGUAGES[block.language].includes(flag), `README line ${block.line}: "${flag}" is not a flag of ${block.language} blocks`);
    }
  }
});

// A project folder in which 'corvantis-native' is this package.
function consumer(t) {
  const dir = scratch(t, 'corvantis-readme-');
  fs.mkdirSync(path.join(dir, 'node_modules'));
  fs.symlinkSync(ROOT, path.join(dir, 'node_modules', 'corvantis-native'));
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name: 'readme', private: true }));
  return dir;
}

function fileOf(block) {
  const esm = /^\s*(import|export)\s/m.test(block.code);
  const extension = { js: esm ? 'mjs' : 'cjs', ts: esm ? 'mts' : 'cts' }[block.language];
  return `readme-line-${block.line}.${extension}`;
}

test('every js and ts block of the README compiles under strict TypeScript against the package\'s types', (t) => {
  const dir = consumer(t);
  const files = [path.join(dir, 'prelude.d.ts')];
  fs.writeFileSync(files[0], PRELUDE);
  for (const block of checked) {
    const file = path.join(dir, fileOf(block));
    fs.writeFileSync(file, block.code);
    files.push(file);
  }
  const program = ts.createProgram(files, {
    strict: true, exactOptionalPropertyTypes: true, noUncheckedIndexedAccess: true,
    allowJs: true, checkJs: true, noEmit: true, skipLibCheck: false,
    target: ts.ScriptTarget.ES2022, module: ts.ModuleKind.NodeNext, moduleResolution: ts.ModuleResolutionKind.NodeNext,
    moduleDetection: ts.ModuleDetectionKind.Force, types: ['node'], typeRoots: [path.join(ROOT, 'node_modules', '@types')],
  });
  const problems = ts.getPreEmitDiagnostics(program).map((diagnostic) => {
    const text = ts.flattenDiagnosticMessageText(diagnostic.messageText, '\n');
    if (!diagnostic.file) return text;
    const { line } = diagnostic.file.getLineAndCharacterOfPosition(diagnostic.start ?? 0);
    const block = checked.find((candidate) => path.join(dir, fileOf(candidate)) === diagnostic.file.fileName);
    return block ? `README line ${block.line + line}: ${text}` : `${diagnostic.file.fileName}:${line + 1}: ${text}`;
  });
  assert.deepEqual(problems, []);
});

test('every `js run` block of the README runs', (t) => {
  const dir = consumer(t);
  for (const block of checked.filter((candidate) => candidate.run)) {
    const file = path.join(dir, fileOf(block));
    fs.writeFileSync(file, block.code);
    const run = spawnSync(process.execPath, [file], { cwd: dir, encoding: 'utf8', timeout: 60000 });
    assert.equal(run.status, 0, `README line ${block.line}: ${run.stdout}${run.stderr}`);
  }
});
