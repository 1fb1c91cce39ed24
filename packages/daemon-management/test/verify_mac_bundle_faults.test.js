'use strict';
// One table of faults over small signed bundles: each row damages a copy of
// a fixture the way an attacker or a broken tool would and says whether
// verifyMacBundle must still accept it.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { sysbridgePath } = require('../../../scripts/lib/native');
const { scratchFor } = require('../../../scripts/lib/scratch.js');
const { buildApp } = require('../../../platform/security/fixtures/bundle-builder');
const { outcome } = require('./verify_outcome.js');
const edits = require('../../../platform/security/fixtures/signature-edits');

const sysbridge = require(sysbridgePath);

const IDENTIFIER = 'com.corvantis.desktop';
const REQUIREMENT = `identifier "${IDENTIFIER}"`;
const VERSION = '1.2.3';

function verdict(app, requirement = REQUIREMENT, version = VERSION, arch = 'arm64') {
  return outcome(sysbridge.verifyMacBundle(app, requirement, version, arch));
}

const contents = (app, ...parts) => path.join(app, 'Contents', ...parts);
const executable = (app) => contents(app, 'MacOS', 'Corvantis');
const helper = (app) => contents(app, 'Frameworks', 'Helper.framework', 'Versions', 'A', 'Helper');
const versions = (app, ...parts) => contents(app, 'Frameworks', 'Helper.framework', 'Versions', ...parts);
const frameworkRoot = (app, ...parts) => contents(app, 'Frameworks', 'Helper.framework', ...parts);

// The framework root is not sealed: these edits come after signing.
function relink(file, target) {
  fs.rmSync(file, { force: true });
  fs.symlinkSync(target, file);
}

// Rows: fixture, change(app), optional requirement/version, expected verdict.
const rows = [
  { name: 'the plain fixture as signed', fixture: 'plain', expect: 'accepted' },
  { name: 'the dual-hash fixture as signed', fixture: 'dual', expect: 'accepted' },
  { name: 'the dual-hash fixture against its SHA-256 cdhashes', fixture: 'dual', requirement: 'strong', expect: 'accepted' },
  { name: 'a flipped byte in an arm64 code page', fixture: 'plain', change: (app) => edits.flipCodeByte(executable(app), 'arm64'), expect: 'rejected' },
  { name: 'a flipped byte in an x86_64 code page', fixture: 'plain', change: (app) => edits.flipCodeByte(executable(app), 'x86_64'), expect: 'rejected' },
  { name: 'a flipped byte in the last, short code page', fixture: 'plain', change: (app) => { const s = edits.slice(fs.readFileSync(executable(app)), 'x86_64'); edits.flipCodeByte(executable(app), 'x86_64', s.signature - s.offset - 1); }, expect: 'rejected' },
  { name: 'a flipped byte in the SHA-1 code pages of a dual signature', fixture: 'dual', change: (app) => edits.flipCodeByte(executable(app), 'arm64', 0x4100), expect: 'rejected' },
  { name: 'a flipped byte in the nested framework', fixture: 'plain', change: (app) => edits.flipCodeByte(helper(app), 'x86_64'), expect: 'rejected' },
  { name: 'a resource edited', fixture: 'plain', change: (app) => fs.writeFileSync(contents(app, 'Resources', 'app.txt'), 'Corvantis resourcez\n'), expect: 'rejected' },
  { name: 'a resource added', fixture: 'plain', change: (app) => fs.writeFileSync(contents(app, 'Resources', 'new.txt'), 'x'), expect: 'rejected' },
  { name: 'a resource added at the top of Contents', fixture: 'plain', change: (app) => fs.writeFileSync(contents(app, 'notes.txt'), 'x'), expect: 'rejected' },
  { name: 'a resource removed', fixture: 'plain', change: (app) => fs.rmSync(contents(app, 'Resources', 'data', 'model.json')), expect: 'rejected' },
  { name: 'an optional localized resource removed', fixture: 'plain', change: (app) => fs.rmSync(contents(app, 'Resources', 'en.lproj', 'Localizable.strings')), expect: 'accepted' },
  { name: 'an omitted .DS_Store added', fixture: 'plain', change: (app) => fs.writeFileSync(contents(app, 'Resources', '.DS_Store'), 'x'), expect: 'accepted' },
  { name: 'a .DS_Store that is a symbolic link', fixture: 'plain', change: (app) => fs.symlinkSync('app.txt', contents(app, 'Resources', '.DS_Store')), expect: 'rejected' },
  { name: 'a symbolic link retargeted', fixture: 'plain', change: (app) => { fs.rmSync(contents(app, 'Resources', 'current.txt')); fs.symlinkSync('data/model.json', contents(app, 'Resources', 'current.txt')); }, expect: 'rejected' },
  { name: 'a symbolic link replaced by the file it named', fixture: 'plain', change: (app) => { fs.rmSync(contents(app, 'Resources', 'current.txt')); fs.copyFileSync(contents(app, 'Resources', 'app.txt'), contents(app, 'Resources', 'current.txt')); }, expect: 'rejected' },
  { name: 'a file replaced by a link to an identical file', fixture: 'plain', change: (app) => { fs.renameSync(contents(app, 'Resources', 'app.txt'), path.join(app, '..', 'app.txt')); fs.symlinkSync(path.join(app, '..', 'app.txt'), contents(app, 'Resources', 'app.txt')); }, expect: 'rejected' },
  { name: 'a FIFO among the resources', fixture: 'plain', change: (app) => execFileSync('mkfifo', [contents(app, 'Resources', 'pipe')]), expect: 'rejected' },
  { name: 'the main executable replaced by a FIFO', fixture: 'plain', change: (app) => { fs.rmSync(executable(app)); execFileSync('mkfifo', [executable(app)]); }, expect: 'rejected' },
  { name: 'Info.plist replaced by a FIFO', fixture: 'plain', change: (app) => { fs.rmSync(contents(app, 'Info.plist')); execFileSync('mkfifo', [contents(app, 'Info.plist')]); }, expect: 'rejected' },
  { name: 'the framework binary replaced by a FIFO', fixture: 'plain', change: (app) => { fs.rmSync(helper(app)); execFileSync('mkfifo', [helper(app)]); }, expect: 'rejected' },
  { name: 'Info.plist edited', fixture: 'plain', change: (app) => fs.appendFileSync(contents(app, 'Info.plist'), '\n'), expect: 'rejected' },
  { name: 'a stray file at the app root', fixture: 'plain', change: (app) => fs.writeFileSync(path.join(app, 'README'), 'x'), expect: 'rejected' },
  { name: 'a stray directory at the app root', fixture: 'plain', change: (app) => fs.mkdirSync(path.join(app, 'Extras')), expect: 'rejected' },
  { name: 'a plain .DS_Store at the app root', fixture: 'plain', change: (app) => fs.writeFileSync(path.join(app, '.DS_Store'), 'x'), expect: 'accepted' },
  { name: 'an executable .DS_Store at the app root', fixture: 'plain', change: (app) => fs.writeFileSync(path.join(app, '.DS_Store'), 'x', { mode: 0o755 }), expect: 'rejected' },
  { name: 'a stray file in _CodeSignature', fixture: 'plain', change: (app) => fs.writeFileSync(contents(app, '_CodeSignature', 'CodeDirectory'), 'x'), expect: 'rejected' },
  { name: 'an empty CodeSignature placeholder in _CodeSignature', fixture: 'plain', change: (app) => fs.writeFileSync(contents(app, '_CodeSignature', 'CodeSignature'), ''), expect: 'accepted' },
  { name: 'a framework resource edited', fixture: 'plain', change: (app) => fs.appendFileSync(contents(app, 'Frameworks', 'Helper.framework', 'Versions', 'A', 'Resources', 'strings.txt'), 'x'), expect: 'rejected' },
  { name: 'a second framework version', fixture: 'plain', change: (app) => fs.mkdirSync(contents(app, 'Frameworks', 'Helper.framework', 'Versions', 'B')), expect: 'rejected' },
  { name: 'a framework with an older signed version beside the current one', fixture: 'versions', expect: 'accepted' },
  { name: 'a flipped byte in the older framework version', fixture: 'versions', change: (app) => edits.flipCodeByte(versions(app, 'A', 'Helper'), 'x86_64'), expect: 'rejected' },
  { name: 'a resource of the older framework version edited', fixture: 'versions', change: (app) => fs.appendFileSync(versions(app, 'A', 'Resources', 'strings.txt'), 'x'), expect: 'rejected' },
  { name: 'a resource added to the older framework version', fixture: 'versions', change: (app) => fs.writeFileSync(versions(app, 'A', 'Resources', 'new.txt'), 'x'), expect: 'rejected' },
  { name: 'the seal of the older framework version removed', fixture: 'versions', change: (app) => fs.rmSync(versions(app, 'A', '_CodeSignature'), { recursive: true }), expect: 'rejected' },
  { name: 'an unsigned older framework version', fixture: 'unsignedversion', expect: 'rejected' },
  { name: 'a stray file in the framework\'s Versions', fixture: 'versions', change: (app) => fs.writeFileSync(versions(app, 'C'), 'x'), expect: 'rejected' },
  { name: 'a link out of the framework in its Versions', fixture: 'versions', change: (app) => fs.symlinkSync('../../..', versions(app, 'Up')), expect: 'rejected' },
  { name: 'a link to the current version in the framework\'s Versions', fixture: 'versions', change: (app) => fs.symlinkSync('B', versions(app, 'Latest')), expect: 'rejected' },
  { name: 'a stray link at the framework root', fixture: 'plain', change: (app) => fs.symlinkSync('../../..', contents(app, 'Frameworks', 'Helper.framework', 'Up')), expect: 'rejected' },
  { name: 'a code directory stripped from a two-hash signature', fixture: 'dual', requirement: 'strong', change: (app) => edits.retypeBlob(executable(app), 'arm64', 0x1000, 0x1005), expect: 'rejected' },
  { name: 'a CodeResources without files2', fixture: 'nofiles2', expect: 'rejected' },
  { name: 'a seal whose rules omit the resources', fixture: 'weakrules', expect: 'rejected' },
  { name: 'a SuperBlob longer than its space', fixture: 'plain', change: (app) => edits.overstateSuperBlob(executable(app), 'x86_64'), expect: 'rejected' },
  { name: 'overlapping SuperBlob entries', fixture: 'plain', change: (app) => edits.overlapBlob(executable(app), 'arm64', 2, 0), expect: 'rejected' },
  { name: 'a code limit past the signature offset', fixture: 'limit', expect: 'rejected' },
  { name: 'a requirement naming another identifier', fixture: 'plain', requirement: 'identifier "com.corvantis.desktop.helper"', expect: 'rejected' },
  { name: 'a requirement naming another version', fixture: 'plain', requirement: `${REQUIREMENT} and info[CFBundleShortVersionString] = "1.2.4"`, expect: 'rejected' },
  { name: 'a requirement on the sealed version', fixture: 'plain', requirement: `${REQUIREMENT} and info[CFBundleShortVersionString] >= "1.2.2"`, expect: 'accepted' },
  { name: 'another expected version', fixture: 'plain', version: '1.2.30', expect: 'rejected' },
  { name: 'code directory version 0x20001 (44-byte header)', fixture: 'v20001', expect: 'accepted' },
  { name: 'code directory version 0x20100 (scatter field)', fixture: 'v20100', expect: 'accepted' },
  { name: 'code directory version 0x20200 with a team', fixture: 'v20200', expect: 'accepted' },
  { name: 'code directory version 0x20300 with the limit in codeLimit64', fixture: 'v20300', expect: 'accepted' },
  { name: 'a flipped byte under a 64-bit code limit', fixture: 'v20300', change: (app) => edits.flipCodeByte(executable(app), 'arm64', 0x2000), expect: 'rejected' },
  { name: 'code directory version 0x20500 (runtime)', fixture: 'v20500', expect: 'accepted' },
  { name: 'code directory version 0x20600 (linkage, ignored)', fixture: 'v20600', expect: 'accepted' },
  { name: 'code directory version 0x2F000, past the supported range', fixture: 'v2f000', expect: 'rejected' },
  { name: 'a binary Info.plist', fixture: 'binaryinfo', requirement: `${REQUIREMENT} and info[CFBundleName] = Corvantis`, expect: 'accepted' },
  { name: 'a binary Info.plist edited', fixture: 'binaryinfo', change: (app) => edits.replaceBytes(contents(app, 'Info.plist'), '1.2.3', '1.2.4'), version: '1.2.4', expect: 'rejected' },
  { name: 'SHA-256 and SHA-384 code directories', fixture: 'sha384', expect: 'accepted' },
  { name: 'a flipped byte under SHA-384 page hashes', fixture: 'sha384', change: (app) => edits.flipCodeByte(executable(app), 'arm64', 0x2000), expect: 'rejected' },
  { name: 'a seal without the best code directory\'s hash type', fixture: 'sha384unsealed', expect: 'rejected' },
  { name: 'a SHA-1 only signature', fixture: 'sha1', expect: 'accepted' },
  { name: 'the framework executable link naming the version directly', fixture: 'plain', change: (app) => relink(frameworkRoot(app, 'Helper'), 'Versions/A/Helper'), expect: 'accepted' },
  { name: 'the framework executable link naming the sealed Info.plist', fixture: 'plain', change: (app) => relink(frameworkRoot(app, 'Helper'), 'Versions/Current/Resources/Info.plist'), expect: 'rejected' },
  { name: 'the framework Resources link naming _CodeSignature', fixture: 'plain', change: (app) => relink(frameworkRoot(app, 'Resources'), 'Versions/Current/_CodeSignature'), expect: 'rejected' },
  { name: 'an extra framework root link to the executable', fixture: 'plain', change: (app) => relink(frameworkRoot(app, 'Other'), 'Versions/Current/Helper'), expect: 'rejected' },
  { name: 'an extra framework root link to its namesake, which does not exist', fixture: 'plain', change: (app) => relink(frameworkRoot(app, 'Headers'), 'Versions/Current/Headers'), expect: 'rejected' },
  { name: 'a framework root link through another version', fixture: 'versions', change: (app) => relink(frameworkRoot(app, 'Helper'), 'Versions/A/Helper'), expect: 'rejected' },
  { name: 'a regular file in place of a framework root link', fixture: 'plain', change: (app) => { fs.rmSync(frameworkRoot(app, 'Resources')); fs.writeFileSync(frameworkRoot(app, 'Resources'), 'x'); }, expect: 'rejected' },
  { name: 'sealed links inside the bundle and into the system\'s locations', fixture: 'links', expect: 'accepted' },
  { name: 'a sealed link to /etc/passwd', fixture: 'linketc', expect: 'rejected' },
  { name: 'a sealed link into /usr', fixture: 'linkusr', expect: 'rejected' },
  { name: 'a sealed link that climbs out of /System', fixture: 'linksystemup', expect: 'rejected' },
  { name: 'a sealed relative link out of the bundle', fixture: 'linkup', change: (app) => { fs.mkdirSync(path.join(app, '..', 'outside')); fs.writeFileSync(path.join(app, '..', 'outside', 'x.dylib'), 'x'); }, expect: 'rejected' },
  { name: 'a sealed relative link that leads out through another link', fixture: 'linkthrough', expect: 'rejected' },
  { name: 'a sealed link to nothing', fixture: 'linkdangling', expect: 'rejected' },
  { name: 'a nested framework that is a link to a directory outside', fixture: 'linkframework', change: (app) => fs.mkdirSync(path.join(app, '..', 'Helper.framework', 'Versions'), { recursive: true }), expect: 'rejected' },
  { name: 'a nested framework that is an absolute link outside', fixture: 'linkframeworkabsolute', expect: 'rejected' },
  { name: 'an entitlement the signature carries', fixture: 'entitled', requirement: `${REQUIREMENT} and entitlement["com.apple.security.app-sandbox"] exists`, expect: 'accepted' },
  { name: 'an entitlement the signature lacks', fixture: 'plain', requirement: `${REQUIREMENT} and entitlement["com.apple.security.app-sandbox"] exists`, expect: 'rejected' },
  { name: 'entitlements edited after signing', fixture: 'entitled', requirement: REQUIREMENT, change: (app) => edits.replaceBytes(executable(app), 'app-sandbox', 'app-sandbax'), expect: 'rejected' },
];

const fixtures = {
  plain: {},
  versions: { frameworkVersions: ['A', 'B'] },
  unsignedversion: { frameworkVersions: ['A', 'B'], frameworkSigning: { perVersion: { A: { unsigned: true } } } },
  dual: { hashTypes: [1, 2] },
  nofiles2: { sealText: (xml) => xml.replace(/<key>files2<\/key>\n\t<dict>[\s\S]*?\n\t<\/dict>\n/, '') },
  weakrules: { sealText: (xml) => xml.replace('<key>^Resources/</key>\n\t\t<dict>', '<key>^Resources/</key>\n\t\t<dict>\n\t\t\t<key>omit</key>\n\t\t\t<true/>') },
  limit: { limitDelta: 16 },
  sha384: { hashTypes: [2, 4] },
  sha384unsealed: { hashTypes: [2, 4], sealText: (xml) => xml.replace(/\t*<key>hash4<\/key>\n\t*<data>\n[^<]*<\/data>\n/g, '') },
  sha1: { hashTypes: [1] },
  binaryinfo: { binaryInfo: true },
  v20001: { cdVersion: 0x20001, framework: false },
  v20100: { cdVersion: 0x20100, framework: false },
  v20200: { cdVersion: 0x20200, team: 'TEAMID1234', framework: false },
  v20300: { cdVersion: 0x20300, limit64: true, framework: false },
  v20500: { cdVersion: 0x20500, framework: false },
  v20600: { cdVersion: 0x20600, framework: false },
  v2f000: { cdVersion: 0x2f000, framework: false },
  links: { framework: false, symlinks: { 'Resources/current.txt': 'app.txt', 'Resources/appkit': '/System/Library/Frameworks/AppKit.framework',
    'Resources/fonts': '/Library/Fonts/Corvantis.ttf', 'Resources/program': '../MacOS/Corvantis', 'Resources/top': '../..',
    'Resources/data-link': 'data/./model.json' } },
  linketc: { framework: false, symlinks: { 'Resources/abs': '/etc/passwd' } },
  linkusr: { framework: false, symlinks: { 'Resources/lib': '/usr/lib/libSystem.B.dylib' } },
  linksystemup: { framework: false, symlinks: { 'Resources/abs': '/System/../etc/passwd' } },
  linkup: { framework: false, symlinks: { 'Resources/up': '../../../outside/x.dylib' } },
  linkthrough: { framework: false, symlinks: { 'Resources/top': '../..', 'Resources/beside': 'top/../Other.app' } },
  linkdangling: { framework: false, symlinks: { 'Resources/gone': 'data/missing.json' } },
  linkframework: { framework: false, before: (c) => { fs.mkdirSync(path.join(c, 'Frameworks')); fs.symlinkSync('../../../Helper.framework', path.join(c, 'Frameworks', 'Helper.framework')); } },
  linkframeworkabsolute: { framework: false, before: (c) => { fs.mkdirSync(path.join(c, 'Frameworks')); fs.symlinkSync('/opt/corvantis/Helper.framework', path.join(c, 'Frameworks', 'Helper.framework')); } },
  entitled: { entitlements: '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">\n<dict>\n\t<key>com.apple.security.app-sandbox</key>\n\t<true/>\n</dict>\n</plist>\n' },
};

// One subtest per row, so that one failing row does not hide the others.
test('fault table over signed fixture bundles', async (t) => {
  const dir = scratchFor(t, { prefix: 'verify-faults-' });
  const built = {};
  for (const [name, options] of Object.entries(fixtures)) {
    fs.mkdirSync(path.join(dir, name));
    built[name] = buildApp(path.join(dir, name), options);
  }
  const xml = fs.readFileSync(contents(built.nofiles2.app, '_CodeSignature', 'CodeResources'), 'utf8');
  assert.ok(!xml.includes('files2') && xml.includes('rules2'), 'the nofiles2 fixture lost only files2');
  assert.equal(fs.readFileSync(contents(built.binaryinfo.app, 'Info.plist')).subarray(0, 8).toString(), 'bplist00');
  const unsealed = fs.readFileSync(contents(built.sha384unsealed.app, '_CodeSignature', 'CodeResources'), 'utf8');
  assert.ok(!unsealed.includes('hash4') && unsealed.includes('hash2'), 'the sha384unsealed fixture lost only hash4');
  const strong = built.dual.cdhashes.filter((_, i) => i % 2 === 1).map((h) => `cdhash H"${h}"`).join(' or ');
  for (const [i, row] of rows.entries()) {
    await t.test(row.name, async () => {
      const app = path.join(dir, `row${i}`, 'Corvantis.app');
      fs.cpSync(built[row.fixture].app, app, { recursive: true, verbatimSymlinks: true });
      if (row.change) row.change(app);
      const requirement = row.requirement === 'strong' ? strong : row.requirement;
      for (const arch of ['arm64', 'x86_64']) {
        assert.equal(await verdict(app, requirement, row.version, arch), row.expect, `${row.name} (${arch})`);
      }
    });
  }
});
