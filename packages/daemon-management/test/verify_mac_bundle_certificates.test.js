'use strict';
// verifyMacBundle on certificate-signed bundles: one table of fixtures
// signed by test identities (made here with OpenSSL, rooted at a test
// root), each row breaking one part of the signature, its chain or the
// team binding, and the requirement the host would pass.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { sysbridgePath } = require('../../../scripts/lib/native');
const { scratchFor } = require('../../../scripts/lib/scratch.js');
const { buildApp } = require('../../../platform/security/fixtures/bundle-builder');
const { outcome } = require('./verify_outcome.js');
const { makeIdentity, signer, developerRequirement } = require('../../../platform/security/fixtures/identity');

const sysbridge = require(sysbridgePath);

const IDENTIFIER = 'com.corvantis.desktop';
const TEAM = 'CORVTEAM01';
const OTHER_TEAM = 'OTHERTEAM2';
const DAY = 24 * 3600 * 1000;

function identities(dir) {
  const now = Date.now();
  return {
    main: makeIdentity(dir, 'main', { team: TEAM }),
    other: makeIdentity(dir, 'other', { team: OTHER_TEAM }),
    noCodeSigning: makeIdentity(dir, 'no-code-signing', { team: TEAM, withoutCodeSigning: true }),
    noMarker: makeIdentity(dir, 'no-marker', { team: TEAM, withoutMarker: true }),
    expired: makeIdentity(dir, 'expired', { team: TEAM, timeStamping: true,
      notBefore: new Date(now - 800 * DAY), notAfter: new Date(now - 30 * DAY) }),
  };
}

// Each row: how to sign (given the identities) and which requirement to
// check, and whether the bundle must pass.
const rows = [
  { name: 'correct', build: (id) => ({ sign: signer(id.main), team: TEAM }),
    requirement: (id) => `identifier "${IDENTIFIER}" and ${developerRequirement(id.main)}`, expected: 'accepted' },
  { name: 'correct, SHA-1 and SHA-256 code directories', build: (id) => ({ sign: signer(id.main), team: TEAM, hashTypes: [1, 2] }),
    requirement: (id) => developerRequirement(id.main), expected: 'accepted' },
  { name: 'signature over other bytes', build: (id) => ({ sign: signer(id.main, { otherBytes: true }), team: TEAM }),
    requirement: (id) => developerRequirement(id.main), expected: 'rejected' },
  { name: 'intermediate certificate missing from the signature',
    build: (id) => ({ sign: signer(id.main, { withoutIntermediate: true }), team: TEAM }),
    requirement: (id) => `anchor = H"${id.main.rootSha1}"`, expected: 'rejected' },
  { name: 'leaf without code signing usage', build: (id) => ({ sign: signer(id.noCodeSigning), team: TEAM }),
    requirement: (id) => developerRequirement(id.noCodeSigning), expected: 'rejected' },
  { name: 'requirement names another OU', build: (id) => ({ sign: signer(id.main), team: TEAM }),
    requirement: (id) => developerRequirement(id.main, OTHER_TEAM), expected: 'rejected' },
  { name: 'code directory names another team than the leaf OU', build: (id) => ({ sign: signer(id.main), team: OTHER_TEAM }),
    requirement: (id) => `anchor = H"${id.main.rootSha1}"`, expected: 'rejected' },
  { name: 'intermediate without the Developer ID marker', build: (id) => ({ sign: signer(id.noMarker), team: TEAM }),
    requirement: (id) => developerRequirement(id.noMarker), expected: 'rejected' },
  { name: 'hash agility disagrees with a code directory',
    build: (id) => ({ sign: signer(id.main, { wrongAgility: true }), team: TEAM, hashTypes: [1, 2] }),
    requirement: (id) => `anchor = H"${id.main.rootSha1}"`, expected: 'rejected' },
  { name: 'nested framework signed by the same identity',
    build: (id) => ({ sign: signer(id.main), team: TEAM,
      frameworkSigning: { sign: signer(id.main), team: TEAM,
        requirement: `identifier "${IDENTIFIER}.helper" and ${developerRequirement(id.main)}` } }),
    requirement: (id) => developerRequirement(id.main), expected: 'accepted' },
  { name: 'nested framework signed by another identity',
    build: (id) => ({ sign: signer(id.main), team: TEAM,
      frameworkSigning: { sign: signer(id.other), team: OTHER_TEAM,
        requirement: `identifier "${IDENTIFIER}.helper" and ${developerRequirement(id.main)}` } }),
    requirement: (id) => developerRequirement(id.main), expected: 'rejected' },
  { name: 'two slices signed with different team identifiers',
    build: (id) => ({ sign: signer(id.main), team: TEAM, perArch: { x86_64: { sign: signer(id.other), team: OTHER_TEAM } } }),
    requirement: () => 'certificate 1[field.1.2.840.113635.100.6.2.6] and certificate leaf[field.1.2.840.113635.100.6.1.13]',
    expected: 'rejected' },
  { name: 'anchor apple generic against the test root', build: (id) => ({ sign: signer(id.main), team: TEAM }),
    requirement: () => `anchor apple generic and certificate leaf[subject.OU] = "${TEAM}"`, expected: 'rejected' },
  { name: 'anchor trusted: no trust settings exist', build: (id) => ({ sign: signer(id.main), team: TEAM }),
    requirement: () => 'anchor trusted', expected: 'rejected' },
  { name: 'ad-hoc bundle against a certificate requirement', build: () => ({}),
    requirement: (id) => `anchor = H"${id.main.rootSha1}"`, expected: 'rejected' },
  { name: 'ad-hoc bundle against an identifier requirement', build: () => ({}),
    requirement: () => `identifier "${IDENTIFIER}"`, expected: 'accepted' },
  { name: 'expired certificates without a time stamp are tolerated', build: (id) => ({ sign: signer(id.expired), team: TEAM }),
    requirement: (id) => developerRequirement(id.expired), expected: 'accepted' },
  { name: 'expired certificates, time stamped while valid',
    build: (id) => ({ sign: signer(id.expired, { timestamp: new Date(Date.now() - 400 * DAY) }), team: TEAM }),
    requirement: (id) => developerRequirement(id.expired), expected: 'accepted' },
  { name: 'expired certificates, a time stamp over other data',
    build: (id) => ({ sign: signer(id.expired, { timestamp: new Date(Date.now() - 400 * DAY), wrongTimestamp: true }),
      team: TEAM }),
    requirement: (id) => developerRequirement(id.expired), expected: 'rejected' },
  { name: 'expired certificates, time stamped after they expired',
    build: (id) => ({ sign: signer(id.expired, { timestamp: new Date(Date.now() - 10 * DAY) }), team: TEAM }),
    requirement: (id) => developerRequirement(id.expired), expected: 'rejected' },
];

test('certificate-signed bundles', async (t) => {
  const dir = scratchFor(t, { prefix: 'verify-certificates-' });
  const id = identities(dir);
  for (const [index, row] of rows.entries()) {
    await t.test(row.name, async () => {
      const place = path.join(dir, String(index));
      fs.mkdirSync(place);
      const { app } = buildApp(place, { identifier: IDENTIFIER, ...row.build(id) });
      for (const arch of ['arm64', 'x86_64']) {
        assert.equal(await outcome(sysbridge.verifyMacBundle(app, row.requirement(id), '1.2.3', arch)),
          row.expected, `${row.name} (${arch})`);
      }
    });
  }
});
