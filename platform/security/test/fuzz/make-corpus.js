'use strict';
// Writes the seed corpus of the fuzz targets into corpus/: small real
// inputs of each kind, made by the fixture tools. Run it again only when a
// seed should change: node make-corpus.js (after a build, which provides
// corvantis-test-identity).
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { link, lipo, seal, plist } = require('../../fixtures/bundle-builder');
const { signThin } = require('../../fixtures/macho-signer');
const { makeIdentity } = require('../../fixtures/identity');
const { buildDir } = require('../../../../scripts/lib/native');

const corpus = path.join(__dirname, 'corpus');
// The code directory stand-in fuzz_cms_signature.cc verifies against.
const DIRECTORY = Buffer.concat([Buffer.from([0xfa, 0xde, 0x0c, 0x02]), Buffer.alloc(12),
  Buffer.from('corvantis fuzz code directory')]);
const ENTITLEMENTS = plist({ 'com.apple.security.app-sandbox': true, 'com.apple.security.files': ['a', 'b'] });

function write(kind, name, bytes) {
  fs.mkdirSync(path.join(corpus, kind), { recursive: true });
  fs.writeFileSync(path.join(corpus, kind, name), bytes);
}

function binaryPlist(xml) {
  return execFileSync('python3', ['-c',
    'import plistlib, sys; sys.stdout.buffer.write(plistlib.dumps(plistlib.loads(sys.stdin.buffer.read()), fmt=plistlib.FMT_BINARY))'],
  { input: xml });
}

function signatures(work) {
  const x86 = fs.readFileSync(link(work, 'x86_64', path.join(work, 'x86')));
  const info = Buffer.from(plist({ CFBundleIdentifier: 'com.example.tool' }));
  const dual = signThin(x86, { identifier: 'com.example.tool', team: 'TEAMID1234', hashTypes: [1, 2],
    entitlements: ENTITLEMENTS, info, main: true }).bytes;
  write('signature', 'x86_64-dual-entitled', dual);
  write('signature', 'x86_64-sha384', signThin(x86, { identifier: 't', hashTypes: [2, 4] }).bytes);
  const thin = path.join(work, 'dual');
  fs.writeFileSync(thin, dual);
  // arm64 as ld64.lld signs it, beside our x86_64 signature.
  write('signature', 'universal', fs.readFileSync(lipo([thin, link(work, 'arm64', path.join(work, 'arm64'))],
    path.join(work, 'universal'))));
}

function propertyLists(work) {
  const info = Buffer.from(plist({ CFBundleExecutable: 'Corvantis', CFBundleIdentifier: 'com.corvantis.desktop',
    CFBundlePackageType: 'APPL', CFBundleShortVersionString: '1.2.3', LSMinimumSystemVersion: '10.15',
    CFBundleURLTypes: [{ CFBundleURLSchemes: ['corvantis'] }], Size: 42, Flag: false, Blob: Buffer.from('data') }));
  write('property_list', 'info.xml', info);
  write('property_list', 'info.bplist', binaryPlist(info));
  write('property_list', 'entitlements.xml', ENTITLEMENTS);
  const base = path.join(work, 'Contents');
  fs.mkdirSync(path.join(base, 'Resources'), { recursive: true });
  fs.writeFileSync(path.join(base, 'Resources', 'a.txt'), 'a');
  fs.symlinkSync('a.txt', path.join(base, 'Resources', 'b.txt'));
  write('property_list', 'code-resources.xml', seal(base, { mainExecutable: 'MacOS/X', hashTypes: [2] }));
  // The binary list whose U+0000 once aborted the process: dict, key
  // "Identifier", UTF-16 string of one NUL, offsets and trailer.
  const trailer = Buffer.alloc(32);
  trailer.writeUInt8(1, 6);
  trailer.writeUInt8(1, 7);
  trailer.writeBigUInt64BE(3n, 8);
  trailer.writeBigUInt64BE(25n, 24);
  write('property_list', 'nul-string.bplist', Buffer.concat([Buffer.from('bplist00'), Buffer.from([0xd1, 1, 2, 0x5a]),
    Buffer.from('Identifier'), Buffer.from([0x61, 0, 0, 8, 11, 22]), trailer]));
}

// Seals as the signer writes them (a file, a symlink, an optional
// localization, nested code), the same in binary form, and one written
// by hand with what XML allows around the values.
function resourceSeals(work) {
  const base = path.join(work, 'Sealed', 'Contents');
  for (const dir of ['Resources/en.lproj', 'Frameworks/X.framework']) fs.mkdirSync(path.join(base, dir), { recursive: true });
  fs.writeFileSync(path.join(base, 'Resources', 'a.txt'), 'a');
  fs.writeFileSync(path.join(base, 'Resources', 'en.lproj', 'l.strings'), 'l');
  fs.symlinkSync('a.txt', path.join(base, 'Resources', 'b.txt'));
  const nested = { 'Frameworks/X.framework': { cdhash: '01'.repeat(20), requirement: 'identifier "com.example.x"' } };
  const xml = seal(base, { mainExecutable: 'MacOS/X', nested, hashTypes: [1, 2] });
  write('resource_seal', 'signer.xml', xml);
  write('resource_seal', 'signer.bplist', binaryPlist(xml));
  write('resource_seal', 'by-hand.xml', Buffer.from(`<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><!-- seal -->
<dict>
  <key>files</key><dict><key>Resources/a.txt</key><data>hvfkN/qlp/zhXR3cuerq6jd2Z7g=</data></dict>
  <key>files2</key>
  <dict>
    <key>Resources/a &amp; &#x62;.txt</key><data>hvfkN/qlp/zhXR3cuerq6jd2Z7g=</data>
    <key><![CDATA[Resources/<c>.txt]]></key><dict><key>hash2</key><data>
      ypeBEsobvcr6wjGzmiPcTaeG7/gUfE5yuYB3ha/uSLs=</data><key>optional</key><true/></dict>
    <key>Resources/é.txt</key><dict><key>symlink</key><string>a.txt</string></dict>
  </dict>
  <key>rules</key><dict><key>^Resources/</key><true/></dict>
  <key>rules2</key><dict><key>^.*</key><true/><key>^Frameworks/</key><dict><key>nested</key><true/><key>weight</key><integer>10</integer></dict></dict>
</dict>
</plist>
`));
}

function cmsSignatures(work) {
  const identity = makeIdentity(work, 'fuzz', { timeStamping: true });
  const tool = path.join(buildDir, 'tests', 'corvantis-test-identity');
  const directory = path.join(work, 'directory');
  fs.writeFileSync(directory, DIRECTORY);
  write('cms_signature', 'signed.der', execFileSync(tool, ['sign', identity.path, `2:${directory}`]));
  write('cms_signature', 'stamped.der', execFileSync(tool, ['sign', identity.path,
    '--timestamp', String(Math.floor(Date.now() / 1000)), `2:${directory}`]));
}

function requirements() {
  const texts = [
    'identifier "com.corvantis.desktop" and anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] ' +
      'exists and certificate leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = "TEAMID1234"',
    'cdhash H"0102030000000000000000000000000000000000" or !(platform = 1) // comment',
    'info[CFBundleShortVersionString] >= "1.2" and info[List] = "a"* and entitlement["com.apple.x"] absent',
    'anchor = H"611E5B662C593A08FF58D14AE22452D198DF6C60" or certificate -2[subject.CN] ~ "Apple" /* c */',
    'certificate leaf[timestamp.1.2.840.113635.100.6.1.33] < timestamp "20200101000000Z" # note',
    'designated => identifier com.example.app',
  ];
  texts.forEach((text, i) => write('requirement', `requirement-${i}`, text));
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'fuzz-corpus-'));
try {
  fs.rmSync(corpus, { recursive: true, force: true });
  signatures(work);
  propertyLists(work);
  resourceSeals(work);
  cmsSignatures(work);
  requirements();
} finally {
  fs.rmSync(work, { recursive: true, force: true });
}
