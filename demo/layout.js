'use strict';
// Where the demo keeps things in its sandbox, and the file work around the
// library's calls: installing the first version, packing the update
// archive, the application's settings, the new process's command line.
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const { execFileSync } = require('node:child_process');
const native = require('../lib/native.js');

const BUNDLE = 'Corvantis.app';

function paths(sandbox) {
  const applications = path.join(sandbox, 'Applications');
  const staging = path.join(sandbox, 'Staging');
  return {
    sandbox,
    applications,
    installed: path.join(applications, BUNDLE),
    staging,
    stagedApp: path.join(staging, BUNDLE),
    archive: path.join(sandbox, 'Downloads', 'Corvantis-update.zip'),
    delta: path.join(sandbox, 'Downloads', 'Corvantis-update.delta'),
    builds: path.join(sandbox, 'Builds'),
    pictures: path.join(sandbox, 'Pictures'),
    settings: path.join(sandbox, 'settings.json'),
  };
}

// Applications may be read by all, the staging directory and the download
// only by us.
function prepare(sandbox) {
  const where = paths(sandbox);
  fs.mkdirSync(sandbox, { recursive: true });
  fs.chmodSync(sandbox, 0o755);
  for (const [dir, mode] of [[where.applications, 0o755], [where.staging, 0o700],
    [path.dirname(where.archive), 0o700], [where.builds, 0o755], [where.pictures, 0o755]]) {
    fs.mkdirSync(dir, { recursive: true });
    fs.chmodSync(dir, mode);
  }
  return where;
}

function install(app, destination) {
  execFileSync('cp', ['-a', app, destination]);
}

function pack(app, archive) {
  fs.rmSync(archive, { force: true });
  execFileSync('zip', ['-q', '-r', '-y', '-X', archive, BUNDLE], { cwd: path.dirname(app) });
  fs.chmodSync(archive, 0o600);
  return digestOf(archive);
}

function digestOf(file) {
  const bytes = fs.statSync(file).size;
  const digest = crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
  return { path: file, bytes, digest };
}

// What a release machine publishes beside the archive: the delta from the
// old bundle to the new one, downloaded as a private file like the archive.
function makeDelta(oldApp, newApp, delta) {
  fs.rmSync(delta, { force: true });
  execFileSync(native.binaryPath('corvantis-delta'), ['create', oldApp, newApp, delta], { stdio: ['ignore', 'ignore', 'pipe'] });
  fs.chmodSync(delta, 0o600);
  return digestOf(delta);
}

// What the application knows without asking anyone: the requirement and
// architecture it accepts. The demo keeps them in the sandbox so that
// --resume finds them.
function saveSettings(where, bundles) {
  fs.writeFileSync(where.settings, JSON.stringify({ requirement: bundles.requirement, architecture: bundles.architecture }));
}

function loadSettings(where) {
  return JSON.parse(fs.readFileSync(where.settings, 'utf8'));
}

function applicationScript(bundle) {
  return path.join(bundle, 'Contents', 'Resources', 'corvantis.js');
}

function environment() {
  return Object.entries(process.env)
    .filter(([name]) => name !== '' && !name.includes('='))
    .map(([name, value]) => `${name}=${value}`);
}

function installedVersion(bundle) {
  const info = fs.readFileSync(path.join(bundle, 'Contents', 'Info.plist'), 'utf8');
  return /<key>CFBundleShortVersionString<\/key>\s*<string>([^<]*)<\/string>/.exec(info)[1];
}

module.exports = {
  BUNDLE, paths, prepare, install, pack, makeDelta, saveSettings, loadSettings,
  applicationScript, environment, installedVersion,
};
