'use strict';
// corvantis-codesign on fixtures: the command line, the JSON it prints for
// valid code (bundle and bare Mach-O file), and the name of the check that
// failed for code that is not valid.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { codesignPath } = require('../../../scripts/lib/native');
const { buildApp, link, signFile } = require('../../../platform/security/fixtures/bundle-builder');
const { makeIdentity, signer, developerRequirement } = require('../../../platform/security/fixtures/identity');
const { flipCodeByte } = require('../../../platform/security/fixtures/signature-edits');

const IDENTIFIER = 'com.corvantis.desktop';
const TEAM = 'CORVTEAM01';
const OTHER_TEAM = 'OTHERTEAM2';
const USAGE = 'usage: corvantis-codesign verify [--requirement TEXT] [--arch arm64|x86_64] PATH\n';

function temporary(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'codesign-'));
  t.after(() => { if (!t.failed) fs.rmSync(dir, { recursive: true, force: true }); });
  return dir;
}

function run(args) {
  const result = spawnSync(codesignPath, args, { encoding: 'utf8', timeout: 60000 });
  assert.equal(result.error, undefined);
  return result;
}

function verify(args) {
  const result = run(['verify', ...args]);
  assert.ok(result.status === 0 || result.status === 1, `${result.status}: ${result.stderr}`);
  assert.equal(result.stderr, '');
  assert.match(result.stdout, /^\{.*\}\n$/);
  return { status: result.status, output: JSON.parse(result.stdout) };
}

function flipByte(file, offset) {
  const bytes = fs.readFileSync(file);
  bytes[offset] ^= 0x01;
  fs.writeFileSync(file, bytes);
}

test('a wrong command line exits 2 with the usage and prints nothing', (t) => {
  const dir = temporary(t);
  const file = path.join(dir, 'file');
  fs.writeFileSync(file, 'x');
  for (const args of [
    [], ['verify'], ['check', file], ['verify', ''], ['verify', '--arch', 'i386', file],
    ['verify', '--arch', 'arm64e', file], ['verify', '--arch', 'x86_64'], ['verify', '--requirement', 'always'],
    ['verify', '--bogus', 'x', file], ['verify', file, 'extra'],
    ['verify', '--requirement', 'always', '--requirement', 'never', file], ['verify', '--arch', 'arm64', '--arch', 'arm64', file],
  ]) {
    const result = run(args);
    assert.equal(result.status, 2, args.join(' '));
    assert.equal(result.stdout, '');
    assert.equal(result.stderr, USAGE);
  }
});

test('a requirement that does not parse is a wrong command line', (t) => {
  const dir = temporary(t);
  const { app } = buildApp(dir, { identifier: IDENTIFIER, archs: ['arm64'], framework: false });
  for (const requirement of ['identifier', 'anchor apple generic and', 'certificate leaf[subject.OU] = ', 'not always']) {
    const result = run(['verify', '--requirement', requirement, app]);
    assert.equal(result.status, 2, requirement);
    assert.equal(result.stdout, '');
    assert.equal(result.stderr, 'corvantis-codesign: the requirement does not parse\n');
  }
});

test('valid certificate-signed bundle: identifier, team, cdhash, architectures, version', (t) => {
  const dir = temporary(t);
  const identity = makeIdentity(dir, 'main', { team: TEAM });
  const { app, cdhashes } = buildApp(dir, { identifier: IDENTIFIER, version: '4.5.6', team: TEAM, sign: signer(identity) });
  const requirement = `identifier "${IDENTIFIER}" and ${developerRequirement(identity)}`;
  const seen = new Set();
  for (const args of [[app], ['--requirement', requirement, app], ['--arch', 'arm64', app], ['--arch', 'x86_64', app]]) {
    const { status, output } = verify(args);
    assert.equal(status, 0);
    assert.deepEqual(Object.keys(output), ['valid', 'identifier', 'teamIdentifier', 'cdhash', 'architectures', 'version']);
    assert.deepEqual({ ...output, cdhash: undefined }, { valid: true, identifier: IDENTIFIER, teamIdentifier: TEAM,
      cdhash: undefined, architectures: ['arm64', 'x86_64'], version: '4.5.6' });
    assert.ok(cdhashes.includes(output.cdhash), output.cdhash);
    if (args[0] === '--arch') seen.add(output.cdhash);
  }
  assert.equal(seen.size, 2, 'each architecture reports its own cdhash');
});

test('a framework with an older version by the same identity, nested and on its own', (t) => {
  const dir = temporary(t);
  const identity = makeIdentity(dir, 'main', { team: TEAM });
  const requirement = developerRequirement(identity);
  const { app } = buildApp(dir, { identifier: IDENTIFIER, sign: signer(identity), team: TEAM,
    frameworkVersions: ['A', 'B'], frameworkSigning: { sign: signer(identity), team: TEAM, requirement } });
  assert.equal(verify(['--requirement', requirement, app]).status, 0);
  const framework = path.join(app, 'Contents/Frameworks/Helper.framework');
  const { status, output } = verify(['--requirement', requirement, framework]);
  assert.equal(status, 0);
  assert.equal(output.identifier, `${IDENTIFIER}.helper`);
  // The older version is code of its own: damage to it fails the framework.
  flipCodeByte(path.join(framework, 'Versions/A/Helper'), 'x86_64');
  assert.deepEqual(verify(['--requirement', requirement, framework]).output, { valid: false, reason: 'signature' });
});

test('valid bare Mach-O files, ad hoc and certificate-signed', (t) => {
  const dir = temporary(t);
  const identity = makeIdentity(dir, 'main', { team: TEAM });
  const adhoc = link(dir, 'x86_64', path.join(dir, 'adhoc-tool'));
  const [adhocHash] = signFile(adhoc, { identifier: 'com.corvantis.tool', main: false }, dir);
  const signed = link(dir, 'arm64', path.join(dir, 'signed-tool'));
  const [signedHash] = signFile(signed, { identifier: 'com.corvantis.tool', main: false, team: TEAM,
    sign: signer(identity), flags: 0 }, dir);
  assert.deepEqual(verify(['--requirement', `cdhash H"${adhocHash}"`, adhoc]).output, { valid: true,
    identifier: 'com.corvantis.tool', teamIdentifier: null, cdhash: adhocHash, architectures: ['x86_64'], version: null });
  assert.deepEqual(verify(['--requirement', developerRequirement(identity), signed]).output, { valid: true,
    identifier: 'com.corvantis.tool', teamIdentifier: TEAM, cdhash: signedHash, architectures: ['arm64'], version: null });
});

test('code that is not valid names the check that failed', async (t) => {
  const dir = temporary(t);
  const main = makeIdentity(dir, 'main', { team: TEAM });
  const other = makeIdentity(dir, 'other', { team: OTHER_TEAM });
  const rows = [
    { name: 'missing path', make: () => path.join(dir, 'missing.app'), reason: 'path' },
    { name: 'requirement not met', options: { sign: signer(main), team: TEAM },
      requirement: developerRequirement(main, OTHER_TEAM), reason: 'requirement' },
    { name: 'ad hoc against a certificate requirement', options: {},
      requirement: `anchor = H"${main.rootSha1}"`, reason: 'requirement' },
    { name: 'flipped code byte', options: { sign: signer(main), team: TEAM },
      edit: (app) => flipByte(path.join(app, 'Contents/MacOS/Corvantis'), 0x4001), reason: 'signature' },
    { name: 'intermediate missing', options: { sign: signer(main, { withoutIntermediate: true }), team: TEAM },
      reason: 'signature' },
    { name: 'two slices, two teams', options: { sign: signer(main), team: TEAM,
      perArch: { x86_64: { sign: signer(other), team: OTHER_TEAM } } }, reason: 'signature' },
    { name: 'edited resource', options: { sign: signer(main), team: TEAM },
      edit: (app) => fs.appendFileSync(path.join(app, 'Contents/Resources/app.txt'), 'x'), reason: 'resources' },
    { name: 'nested framework by another identity', options: { sign: signer(main), team: TEAM,
      frameworkSigning: { sign: signer(other), team: OTHER_TEAM, requirement: developerRequirement(main) } },
      // Nested code is checked as an entry of the resource seal.
      reason: 'resources' },
    { name: 'older framework version by another identity', options: { sign: signer(main), team: TEAM,
      frameworkVersions: ['A', 'B'], frameworkSigning: { sign: signer(main), team: TEAM,
        requirement: developerRequirement(main), perVersion: { A: { sign: signer(other), team: OTHER_TEAM } } } },
      reason: 'resources' },
    { name: 'architecture not in the file', options: { archs: ['arm64'] }, args: ['--arch', 'x86_64'],
      reason: 'main executable' },
  ];
  for (const [index, row] of rows.entries()) {
    await t.test(row.name, () => {
      let app;
      if (row.make) {
        app = row.make();
      } else {
        const place = path.join(dir, String(index));
        fs.mkdirSync(place);
        ({ app } = buildApp(place, { identifier: IDENTIFIER, ...row.options }));
        if (row.edit) row.edit(app);
      }
      const args = [...(row.args || []), ...(row.requirement ? ['--requirement', row.requirement] : []), app];
      const { status, output } = verify(args);
      assert.equal(status, 1);
      assert.deepEqual(output, { valid: false, reason: row.reason });
    });
  }
});
