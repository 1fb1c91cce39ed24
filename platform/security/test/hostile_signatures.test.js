'use strict';
// Hostile input that the verifier reads before any signature holds: a
// property list that once aborted the whole process, seals no signature
// vouches for, and SuperBlobs that carry blobs a checker looking them up
// by type would skip. Each row is built the way an attacker would and must
// be refused, next to a control row that must still pass.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { codesignPath, sysbridgePath } = require('../../../scripts/lib/native');
const { scratchFor, makeScratch, removeScratch } = require('../../../scripts/lib/scratch.js');
const { buildApp, link } = require('../fixtures/bundle-builder');
const { signThin, blob } = require('../fixtures/macho-signer');

const REJECTION = 'The macOS update does not match the required signed application, version or architecture.';
const REQUIREMENTS_MAGIC = 0xfade0c01;
const ENTITLEMENTS_MAGIC = 0xfade7171;
const DER_ENTITLEMENTS_MAGIC = 0xfade7172;
const ENTITLEMENTS = '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">\n<dict>\n' +
  '\t<key>com.apple.security.get-task-allow</key>\n\t<true/>\n</dict>\n</plist>\n';
const SHA1 = 1;
const SHA256 = 2;
const SHA384 = 4;

function temporary(t, prefix) {
  return scratchFor(t, { prefix });
}

// corvantis-codesign's verdict; a crash or signal is a failure of the test.
function codesign(file) {
  const run = spawnSync(codesignPath, ['verify', file], { encoding: 'utf8', timeout: 60000 });
  assert.equal(run.signal, null, `killed by ${run.signal}: ${run.stderr}`);
  assert.ok(run.status === 0 || run.status === 1, `${run.status}: ${run.stderr}`);
  return run.status === 0 ? 'valid' : 'invalid';
}

// verifyMacBundle in a Node process of its own, so that an abort in the
// add-on is seen as the signal it is instead of ending this test run.
function verifyInChild(app) {
  const script = `
    const sysbridge = require(${JSON.stringify(sysbridgePath)});
    sysbridge.verifyMacBundle(process.argv[1], 'identifier "com.corvantis.desktop"', '1.2.3', 'arm64').then(
      () => process.stdout.write('accepted'),
      (error) => process.stdout.write(error.message === ${JSON.stringify(REJECTION)} ? 'rejected' : error.message));`;
  const run = spawnSync(process.execPath, ['-e', script, app], { encoding: 'utf8', timeout: 60000 });
  assert.equal(run.signal, null, `the host died of ${run.signal}: ${run.stderr}`);
  assert.equal(run.status, 0, run.stderr);
  return run.stdout;
}

/* Binary property lists with one-byte offsets and references. */
function binaryList(objects) {
  const parts = [Buffer.from('bplist00')];
  const offsets = [];
  let at = 8;
  for (const object of objects) {
    offsets.push(at);
    parts.push(object);
    at += object.length;
  }
  const trailer = Buffer.alloc(32);
  trailer[6] = 1;
  trailer[7] = 1;
  trailer.writeBigUInt64BE(BigInt(objects.length), 8);
  trailer.writeBigUInt64BE(BigInt(at), 24);
  return Buffer.concat([...parts, Buffer.from(offsets), trailer]);
}

const ascii = (text) => Buffer.concat([Buffer.from([0x50 | text.length]), Buffer.from(text, 'latin1')]);
const utf16 = (text) => Buffer.concat([Buffer.from([0x60 | text.length]), Buffer.from(text, 'utf16le').swap16()]);
const oneEntry = Buffer.from([0xd1, 1, 2]);

// One arm64 executable linked for the whole file; each row signs a copy.
let linked;
let executable;
test.before(() => {
  linked = makeScratch('hostile-link-');
  executable = link(linked, 'arm64', path.join(linked, 'tool'));
});
test.after(() => removeScratch(linked));

const infoRows = [
  { name: 'a 60-byte binary Info.plist whose string is U+0000', info: binaryList([oneEntry, ascii('Identifier'), utf16('\0')]) },
  { name: 'a binary Info.plist whose key holds U+0000', info: binaryList([oneEntry, utf16('CFBundleName\0'), ascii('x')]) },
  { name: 'an XML Info.plist with a NUL byte in a string', info: Buffer.from('<?xml version="1.0"?><plist version="1.0"><dict><key>CFBundleIdentifier</key><string>com\0x</string></dict></plist>') },
];

test('a property list with a NUL character is refused without harming the host', async (t) => {
  const dir = temporary(t, 'hostile-info-');
  assert.equal(infoRows[0].info.length, 60);
  for (const [i, row] of infoRows.entries()) {
    await t.test(row.name, () => {
      const app = path.join(dir, `${i}`, 'Corvantis.app');
      fs.mkdirSync(path.join(app, 'Contents', 'MacOS'), { recursive: true });
      fs.writeFileSync(path.join(app, 'Contents', 'Info.plist'), row.info);
      fs.copyFileSync(executable, path.join(app, 'Contents', 'MacOS', 'Corvantis'));
      assert.equal(verifyInChild(app), 'rejected');
      assert.equal(codesign(app), 'invalid');
    });
  }
});

// corvantis-codesign's reason for refusing file.
function codesignReason(file) {
  const run = spawnSync(codesignPath, ['verify', file], { encoding: 'utf8', timeout: 60000 });
  assert.equal(run.signal, null, `killed by ${run.signal}: ${run.stderr}`);
  assert.equal(run.status, 1, run.stdout);
  return JSON.parse(run.stdout).reason;
}

// A seal of a few megabytes that no property list parser takes: refused as
// "resources" when it is parsed, so any other reason shows that the
// signature refused the bundle before the seal was parsed.
const UNPARSABLE_SEAL = '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">\n<dict>\n' +
  '\t<key>files2</key>\n\t<dict>\n' + '\t\t<key>Resources/a</key>\n\t\t<dict>\n'.repeat(100000);
const sealRows = [
  { name: 'a seal the signature does not bind', reason: 'signature',
    change: (app) => fs.writeFileSync(path.join(app, 'Contents', '_CodeSignature', 'CodeResources'), UNPARSABLE_SEAL) },
  { name: 'a seal beside an unsigned executable', reason: 'unsigned',
    change: (app, dir) => {
      fs.writeFileSync(path.join(app, 'Contents', '_CodeSignature', 'CodeResources'), UNPARSABLE_SEAL);
      const main = path.join(app, 'Contents', 'MacOS', 'Corvantis');
      fs.rmSync(main);
      link(dir, 'arm64', main, { adhoc: false });
    } },
  // The control: bound by the signature, the seal is parsed and refused.
  { name: 'a seal the signature binds', reason: 'resources', sealText: () => UNPARSABLE_SEAL },
];

test('a seal no signature vouches for is refused before it is parsed', async (t) => {
  const dir = temporary(t, 'hostile-seal-');
  for (const [i, row] of sealRows.entries()) {
    await t.test(row.name, () => {
      const where = path.join(dir, `${i}`);
      fs.mkdirSync(where);
      const { app } = buildApp(where, { archs: ['arm64'], framework: false, sealText: row.sealText });
      if (row.change) row.change(app, where);
      assert.equal(codesignReason(app), row.reason);
      assert.equal(verifyInChild(app), 'rejected');
    });
  }
});

// Rows: extra index entries (blobs) for the SuperBlob, the code directory
// hash types, entitlements bound by the signer, and the verdict.
const emptyRequirements = blob(REQUIREMENTS_MAGIC, Buffer.alloc(4));
const superBlobRows = [
  { name: 'a single code directory as signed', expect: 'valid' },
  { name: 'two code directories as signed', hashTypes: [SHA1, SHA256], expect: 'valid' },
  { name: 'bound entitlements as signed', entitlements: ENTITLEMENTS, expect: 'valid' },
  { name: 'a forged stronger code directory in the first alternate slot',
    extra: ({ directory }) => [[0x1000, directory(SHA384)]], expect: 'invalid' },
  { name: 'a forged stronger code directory in an alternate slot after a gap',
    extra: ({ directory }) => [[0x1001, directory(SHA384)]], expect: 'invalid' },
  { name: 'a forged stronger code directory after the alternates of a dual signature',
    hashTypes: [SHA1, SHA256], extra: ({ directory }) => [[0x1002, directory(SHA384)]], expect: 'invalid' },
  { name: 'a second entry for slot 0', extra: ({ directory }) => [[0, directory(SHA256)]], expect: 'invalid' },
  { name: 'a second entry for slot 0 holding the same code directory',
    extra: ({ directories }) => [[0, directories[0]]], expect: 'invalid' },
  { name: 'a second requirement set', extra: () => [[2, emptyRequirements]], expect: 'invalid' },
  { name: 'entitlements the code directory does not bind',
    extra: () => [[5, blob(ENTITLEMENTS_MAGIC, Buffer.from(ENTITLEMENTS))]], expect: 'invalid' },
  { name: 'DER entitlements the code directory does not bind',
    extra: () => [[7, blob(DER_ENTITLEMENTS_MAGIC, Buffer.from([0x70, 0x00]))]], expect: 'invalid' },
  { name: 'a launch constraint the code directory does not bind',
    extra: () => [[8, blob(0xfade8181, Buffer.from([0x30, 0x00]))]], expect: 'invalid' },
  { name: 'a second entitlement blob beside bound entitlements', entitlements: ENTITLEMENTS,
    extra: () => [[5, blob(ENTITLEMENTS_MAGIC, Buffer.from(ENTITLEMENTS.replace('true', 'false')))]], expect: 'invalid' },
  { name: 'an Info.plist blob inside the signature', extra: () => [[1, blob(0xfade7171, Buffer.from(ENTITLEMENTS))]], expect: 'invalid' },
  { name: 'a blob of a type no reader knows', extra: () => [[0x10003, blob(0xfade0b01, Buffer.alloc(8))]], expect: 'invalid' },
];


test('SuperBlob entries the chosen code directory does not account for are refused', async (t) => {
  const dir = temporary(t, 'hostile-superblob-');
  const input = fs.readFileSync(executable);
  for (const [i, row] of superBlobRows.entries()) {
    await t.test(row.name, () => {
      const { bytes } = signThin(input, {
        identifier: 'com.corvantis.tool', hashTypes: row.hashTypes, entitlements: row.entitlements,
        main: true, extraBlobs: row.extra,
      });
      const file = path.join(dir, `tool-${i}`);
      fs.writeFileSync(file, bytes);
      assert.equal(codesign(file), row.expect);
    });
  }
});

// Page hashes are checked in jobs of whole pages spread over threads: a
// flipped byte on either side of a job's edge, in the middle and in the
// last short page must each fail, for every code directory.
test('a flipped byte anywhere in a large executable fails it', async (t) => {
  const dir = temporary(t, 'hostile-pages-');
  for (const [arch, hashTypes] of [['x86_64', [SHA1, SHA256]], ['arm64', [SHA256]]]) {
    const linked = link(dir, arch, path.join(dir, `large-${arch}`), { dataSize: 400000 });
    const { bytes } = signThin(fs.readFileSync(linked), { identifier: 'com.corvantis.large', hashTypes, main: true });
    const file = path.join(dir, `signed-${arch}`);
    fs.writeFileSync(file, bytes);
    assert.equal(codesign(file), 'valid', arch);
    const limit = bytes.readUInt32LE(bytes.indexOf(Buffer.from([0x1d, 0, 0, 0, 0x10, 0, 0, 0])) + 8);
    for (const at of [4096, 65535, 65536, 200000, limit - 1]) {
      await t.test(`${arch} byte ${at} of ${limit}`, () => {
        const damaged = Buffer.from(bytes);
        damaged[at] ^= 0x20;
        const out = path.join(dir, `damaged-${arch}-${at}`);
        fs.writeFileSync(out, damaged);
        assert.equal(codesign(out), 'invalid');
      });
    }
  }
});
