'use strict';
// The updated application's first moments, as the installer's exec starts
// them: node <bundle>/Contents/Resources/corvantis.js SYSBRIDGE BUNDLE FD PICTURES.
// It takes over the installation lease by the inherited descriptor, so the
// lease was never free between the installer and this process, and reports
// the version it runs. This file is installed inside the bundle.
const fs = require('node:fs');
const path = require('node:path');

const [sysbridgePath, bundle, descriptor, pictures] = process.argv.slice(2);
const sysbridge = require(sysbridgePath);

const lease = sysbridge.adoptMacUpdateLease(bundle, Number(descriptor));
sysbridge.validateMacUpdateLease(lease);
const info = fs.readFileSync(path.join(bundle, 'Contents', 'Info.plist'), 'utf8');
const version = /<key>CFBundleShortVersionString<\/key>\s*<string>([^<]*)<\/string>/.exec(info)[1];
process.stdout.write(`relaunched  Corvantis ${version} runs as pid ${process.pid} and holds the installation lease\n`);
if (process.env.CORVANTIS_DEMO_CRASH_RELAUNCHED === '1') process.kill(process.pid, 'SIGKILL');
sysbridge.releaseMacUpdateLease(lease);
process.stdout.write(`pictures    ${pictures}\n`);
