'use strict';
// The two versions of Corvantis.app the demo installs: Mach-O executables
// linked for both architectures, sealed and signed by the fixture builder
// that the verifier's tests use, with the application script inside.
const fs = require('node:fs');
const path = require('node:path');
const { buildApp } = require('../platform/security/fixtures/bundle-builder.js');
const { makeIdentity, signer, developerRequirement } = require('../platform/security/fixtures/identity.js');

const IDENTIFIER = 'com.corvantis.desktop';
const VERSIONS = ['1.0.0', '2.0.0'];
const ARCHITECTURE = 'x86_64';
const MANIFEST = 'bundles.json';
const TEAM = 'CORVANTIS1';

function buildVersion(dir, version, signing) {
  const target = path.join(dir, `v${version}`);
  fs.rmSync(target, { recursive: true, force: true });
  fs.mkdirSync(target, { recursive: true });
  const built = buildApp(target, {
    identifier: IDENTIFIER,
    version,
    resources: {
      'Resources/corvantis.js': fs.readFileSync(path.join(__dirname, 'application.js')),
      'Resources/app.txt': `Corvantis ${version}\n`,
      'Resources/en.lproj/Localizable.strings': `"version" = "${version}";\n`,
      'Resources/models/catalog.json': `${JSON.stringify({ version, models: ['small', 'medium'] })}\n`,
    },
    ...signing.builderOptions,
  });
  return { app: built.app, version };
}

// Builds both versions into dir, or reuses what an earlier run left there.
function buildBundles(dir) {
  const manifest = path.join(dir, MANIFEST);
  if (fs.existsSync(manifest)) return JSON.parse(fs.readFileSync(manifest, 'utf8'));
  fs.mkdirSync(dir, { recursive: true });
  // A Developer ID style identity made on the spot: its own root, an
  // intermediate with the Developer ID marker, a leaf for our team.
  const identity = makeIdentity(dir, 'signing-identity', { team: TEAM });
  const signing = {
    builderOptions: {
      team: TEAM, sign: signer(identity),
      frameworkSigning: { team: TEAM, sign: signer(identity) },
    },
    requirement: `identifier "${IDENTIFIER}" and ${developerRequirement(identity)}`,
  };
  const [v1, v2] = VERSIONS.map((version) => buildVersion(dir, version, signing));
  const bundles = { v1, v2, team: TEAM, requirement: signing.requirement, architecture: ARCHITECTURE };
  fs.writeFileSync(manifest, JSON.stringify(bundles, null, 2));
  return bundles;
}

module.exports = { buildBundles, IDENTIFIER };
