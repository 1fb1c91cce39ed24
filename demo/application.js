'use strict';
// The updated application's first moments, as relaunch() starts it:
// node <bundle>/Contents/Resources/corvantis.js LIBRARY BUNDLE PICTURES.
// It takes over the installation lease by the descriptor relaunch() named
// in its environment, so the lease was never free between the installer
// and this process, and reports the version it runs. This file is
// installed inside the bundle.
const fs = require('node:fs');
const path = require('node:path');

const [library, bundle, pictures] = process.argv.slice(2);
const corvantis = require(path.join(library, 'lib', 'index.js'));
const sysbridge = require(path.join(library, 'lib', 'sysbridge.js'));

const lease = corvantis.adoptUpdateLease(bundle);
sysbridge.validateMacUpdateLease(lease);
const info = fs.readFileSync(path.join(bundle, 'Contents', 'Info.plist'), 'utf8');
const version = /<key>CFBundleShortVersionString<\/key>\s*<string>([^<]*)<\/string>/.exec(info)[1];
process.stdout.write(`relaunched  Corvantis ${version} runs as pid ${process.pid} and holds the installation lease\n`);
if (process.env.CORVANTIS_DEMO_CRASH_RELAUNCHED === '1') process.kill(process.pid, 'SIGKILL');
sysbridge.releaseMacUpdateLease(lease);
process.stdout.write(`pictures    ${pictures}\n`);
