'use strict';
// corvantis-codesign on fixtures: the command line, the JSON it prints for
// valid code (bundle and bare Mach-O file), and the name of the check that
// failed for code that is not valid.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { codesignPath } = require('../../../scripts/lib/native');
const { scratchFor } = require('../../../scripts/lib/scratch.js');
const { execFileSync } = require('node:child_process');
const { buildApp, link, signFile } = require('../../../platform/security/fixtures/bundle-builder');
const { makeIdentity, signer, developerRequirement } = require('../../../platform/security/fixtures/identity');
const { flipCodeByte } = require('../../../platform/security/fixtures/signature-edits');

const IDENTIFIER = 'com.corvantis.desktop';
const TEAM = 'CORVTEAM01';
const OTHER_TEAM = 'OTHERTEAM2';
const USAGE_LINE = 'usage: corvantis-codesign verify [--requirement TEXT] [--arch arm64|x86_64] PATH\n';

function temporary(t) {
  return scratchFor(t, { prefix: 'codesign-' });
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

test('--help prints the usage on standard output and exits 0', () => {
  const help = run(['--help']);
  assert.equal(help.status, 0);
  assert.equal(help.stderr, '');
  assert.ok(help.stdout.startsWith(USAGE_LINE), help.stdout);
  // What a user needs to read the output: which slice's fields are shown
  // without --arch, and that the others are verified all the same.
  assert.match(help.stdout, /Every architecture is always verified/);
  assert.match(help.stdout, /Without\s+--arch, the arm64 slice's are printed, or the first\s+slice's/);
  assert.match(help.stdout, /before or after PATH/);
  for (const args of [['verify', '--help'], ['verify', '--arch', 'arm64', '--help'], ['verify', '/x.app', '--help']]) {
    const result = run(args);
    assert.equal(result.status, 0, args.join(' '));
    assert.equal(result.stdout, help.stdout, args.join(' '));
    assert.equal(result.stderr, '');
  }
});

test('a wrong command line exits 2 with the usage and prints nothing', async (t) => {
  const dir = temporary(t);
  const file = path.join(dir, 'file');
  fs.writeFileSync(file, 'x');
  const usage = run(['--help']).stdout;
  for (const args of [
    [], ['verify'], ['check', file], ['verify', ''], ['verify', '--arch', 'i386', file],
    ['verify', '--arch', 'arm64e', file], ['verify', '--arch', 'x86_64'], ['verify', '--requirement', 'always'],
    ['verify', '--bogus', 'x', file], ['verify', file, 'extra'], ['verify', file, '--arch'], ['verify', '--arch'],
    ['verify', '-x', file], ['verify', file, '--'], ['help'], ['--help', 'verify'],
    ['verify', '--requirement', 'always', '--requirement', 'never', file], ['verify', '--arch', 'arm64', '--arch', 'arm64', file],
    ['verify', file, '--arch', 'arm64', '--arch', 'x86_64'],
  ]) {
    await t.test(JSON.stringify(args), () => {
      const result = run(args);
      assert.equal(result.status, 2);
      assert.equal(result.stdout, '');
      assert.equal(result.stderr, usage);
    });
  }
});

test('options are taken before or after the path, and "--" ends them', (t) => {
  const dir = temporary(t);
  const { app } = buildApp(dir, { identifier: IDENTIFIER });
  const requirement = `identifier "${IDENTIFIER}"`;
  const arm = verify(['--arch', 'arm64', app]).output;
  const intel = verify(['--arch', 'x86_64', '--requirement', requirement, app]).output;
  assert.notEqual(arm.cdhash, intel.cdhash);
  assert.deepEqual(verify([app, '--arch', 'arm64']).output, arm);
  assert.deepEqual(verify([app, '--arch', 'x86_64', '--requirement', requirement]).output, intel);
  assert.deepEqual(verify(['--requirement', requirement, app, '--arch', 'x86_64']).output, intel);
  assert.deepEqual(verify(['--arch', 'x86_64', '--', app]).output, intel);
  // Without --arch the arm64 slice's fields are printed.
  assert.deepEqual(verify([app]).output, arm);
  assert.deepEqual(verify([app, '--requirement', 'identifier "com.corvantis.other"']).output,
    { valid: false, reason: 'requirement', detail: null });
});

test('an app\'s main executable stands for the app', (t) => {
  const dir = temporary(t);
  const { app } = buildApp(dir, { identifier: IDENTIFIER });
  const executable = path.join(app, 'Contents', 'MacOS', 'Corvantis');
  for (const args of [[], ['--arch', 'x86_64'], ['--requirement', `identifier "${IDENTIFIER}"`]]) {
    const whole = verify([...args, app]);
    assert.equal(whole.status, 0);
    assert.deepEqual(verify([...args, executable]), whole, args.join(' '));
  }
  fs.appendFileSync(path.join(app, 'Contents', 'Resources', 'app.txt'), 'x');
  const damaged = verify([app]);
  assert.deepEqual(damaged.output, { valid: false, reason: 'resources',
    detail: `file modified: ${fs.realpathSync(app)}/Contents/Resources/app.txt` });
  assert.deepEqual(verify([executable]), damaged);
  // A copy of the executable outside its app is a lone file again, whose
  // code directory binds an Info.plist and a seal it does not have.
  const lone = path.join(dir, 'Corvantis');
  fs.copyFileSync(executable, lone);
  assert.equal(verify([lone]).status, 1);
  // So is a file that only sits where an app's executable would.
  const other = path.join(app, 'Contents', 'MacOS', 'Other');
  fs.copyFileSync(executable, other);
  assert.equal(verify([other]).status, 1);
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
  assert.deepEqual(verify(['--requirement', requirement, framework]).output, { valid: false, reason: 'signature',
    detail: `signature: ${fs.realpathSync(framework)}/Versions/A` });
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

// One row per reason the tool can name, with the detail it gives: the
// first file that differs from the seal, or the code or link that failed.
test('code that is not valid names the check that failed', async (t) => {
  const dir = temporary(t);
  const main = makeIdentity(dir, 'main', { team: TEAM });
  const other = makeIdentity(dir, 'other', { team: OTHER_TEAM });
  const contents = (app, ...parts) => path.join(app, 'Contents', ...parts);
  const framework = (app, ...parts) => contents(app, 'Frameworks', 'Helper.framework', ...parts);
  const rows = [
    { name: 'missing path', make: (place) => path.join(place, 'missing.app'), reason: 'path' },
    { name: 'an unsigned Mach-O file', make: (place) => link(place, 'x86_64', path.join(place, 'tool'), { adhoc: false }),
      reason: 'unsigned' },
    { name: 'requirement not met', options: { sign: signer(main), team: TEAM },
      requirement: developerRequirement(main, OTHER_TEAM), reason: 'requirement' },
    { name: 'ad hoc against a certificate requirement', options: {},
      requirement: `anchor = H"${main.rootSha1}"`, reason: 'requirement' },
    { name: 'flipped code byte', options: { sign: signer(main), team: TEAM },
      edit: (app) => flipByte(contents(app, 'MacOS/Corvantis'), 0x4001), reason: 'signature' },
    { name: 'intermediate missing', options: { sign: signer(main, { withoutIntermediate: true }), team: TEAM },
      reason: 'signature' },
    { name: 'two slices, two teams', options: { sign: signer(main), team: TEAM,
      perArch: { x86_64: { sign: signer(other), team: OTHER_TEAM } } }, reason: 'signature' },
    { name: 'edited resource', options: { sign: signer(main), team: TEAM },
      edit: (app) => fs.appendFileSync(contents(app, 'Resources/app.txt'), 'x'), reason: 'resources',
      detail: (app) => `file modified: ${contents(app, 'Resources/app.txt')}` },
    { name: 'added resource', options: {}, edit: (app) => fs.writeFileSync(contents(app, 'Resources/new.txt'), 'x'),
      reason: 'resources', detail: (app) => `file added: ${contents(app, 'Resources/new.txt')}` },
    { name: 'removed resource', options: {}, edit: (app) => fs.rmSync(contents(app, 'Resources/data/model.json')),
      reason: 'resources', detail: (app) => `file missing: ${contents(app, 'Resources/data/model.json')}` },
    { name: 'retargeted sealed link', options: {},
      edit: (app) => { fs.rmSync(contents(app, 'Resources/current.txt')); fs.symlinkSync('data/model.json', contents(app, 'Resources/current.txt')); },
      reason: 'resources', detail: (app) => `file modified: ${contents(app, 'Resources/current.txt')}` },
    { name: 'a seal with only files and rules', options: { sealText: (xml) => xml.replace(/<key>files2<\/key>\n\t<dict>[\s\S]*?\n\t<\/dict>\n/, '') },
      reason: 'resource envelope' },
    { name: 'a seal whose rules omit the resources', options: { sealText: (xml) => xml.replace('<key>^Resources/</key>\n\t\t<dict>',
      '<key>^Resources/</key>\n\t\t<dict>\n\t\t\t<key>omit</key>\n\t\t\t<true/>') }, reason: 'resource rules' },
    { name: 'nested framework by another identity', options: { sign: signer(main), team: TEAM,
      frameworkSigning: { sign: signer(other), team: OTHER_TEAM, requirement: developerRequirement(main) } },
    reason: 'nested code', detail: (app) => `nested code: ${framework(app)}` },
    { name: 'older framework version by another identity', options: { sign: signer(main), team: TEAM,
      frameworkVersions: ['A', 'B'], frameworkSigning: { sign: signer(main), team: TEAM,
        requirement: developerRequirement(main), perVersion: { A: { sign: signer(other), team: OTHER_TEAM } } } },
    reason: 'nested code', detail: (app) => `nested code: ${framework(app, 'Versions/A')}` },
    { name: 'a resource of the nested framework edited', options: {},
      edit: (app) => fs.appendFileSync(framework(app, 'Versions/A/Resources/strings.txt'), 'x'),
      reason: 'nested code', detail: (app) => `file modified: ${framework(app, 'Versions/Current/Resources/strings.txt')}` },
    { name: 'a directory that is no bundle', make: (place) => { fs.mkdirSync(path.join(place, 'Empty.app')); return path.join(place, 'Empty.app'); },
      reason: 'bundle format' },
    { name: 'architecture not in the file', options: { archs: ['arm64'] }, args: ['--arch', 'x86_64'],
      reason: 'main executable' },
    { name: 'edited Info.plist', options: {}, edit: (app) => fs.appendFileSync(contents(app, 'Info.plist'), '\n'),
      reason: 'info plist' },
    { name: 'a stray file at the app root', options: {}, edit: (app) => fs.writeFileSync(path.join(app, 'README'), 'x'),
      reason: 'bundle root' },
    { name: 'a framework root link to the sealed Info.plist', options: {},
      edit: (app) => { fs.rmSync(framework(app, 'Helper')); fs.symlinkSync('Versions/Current/Resources/Info.plist', framework(app, 'Helper')); },
      target: (app) => framework(app), reason: 'framework root' },
    { name: 'a stray file among the framework versions', options: {},
      edit: (app) => fs.writeFileSync(framework(app, 'Versions/C'), 'x'), target: (app) => framework(app), reason: 'framework version' },
    { name: 'Info.plist replaced by a FIFO', options: {},
      edit: (app) => { fs.rmSync(contents(app, 'Info.plist')); execFileSync('mkfifo', [contents(app, 'Info.plist')]); },
      reason: 'regular file' },
    { name: 'a .DS_Store that is a link', options: {},
      edit: (app) => fs.symlinkSync('app.txt', contents(app, 'Resources/.DS_Store')), reason: 'symbolic link',
      detail: (app) => `symbolic link: ${contents(app, 'Resources/.DS_Store')}` },
    { name: 'a sealed link to /etc/passwd', options: { framework: false, symlinks: { 'Resources/abs': '/etc/passwd' } },
      reason: 'symbolic link', detail: (app) => `symbolic link: ${contents(app, 'Resources/abs')}` },
  ];
  for (const [index, row] of rows.entries()) {
    await t.test(row.name, () => {
      const place = fs.realpathSync(fs.mkdtempSync(path.join(dir, `${index}-`)));
      let app;
      if (row.make) {
        app = row.make(place);
      } else {
        ({ app } = buildApp(place, { identifier: IDENTIFIER, ...row.options }));
        if (row.edit) row.edit(app);
      }
      const target = row.target ? row.target(app) : app;
      const args = [...(row.args || []), ...(row.requirement ? ['--requirement', row.requirement] : []), target];
      const { status, output } = verify(args);
      assert.equal(status, 1);
      assert.deepEqual(output, { valid: false, reason: row.reason, detail: row.detail ? row.detail(app) : null });
    });
  }
});
