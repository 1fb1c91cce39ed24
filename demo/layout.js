'use strict';
// Where the demo keeps things in its sandbox, and the file work around the
// native calls: installing the first version, packing and extracting the
// update archive, the transaction record, the new process's command line.
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const { execFileSync, spawnSync } = require('node:child_process');
const { unzipPath } = require('../scripts/lib/native.js');

const BUNDLE = 'Corvantis.app';
const RECORD_FORMAT = 1;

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
    builds: path.join(sandbox, 'Builds'),
    pictures: path.join(sandbox, 'Pictures'),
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
  const bytes = fs.statSync(archive).size;
  const digest = crypto.createHash('sha256').update(fs.readFileSync(archive)).digest('hex');
  return { path: archive, bytes, digest };
}

function extract(archive, staging) {
  const result = spawnSync(unzipPath, [archive.path, staging, archive.digest, String(archive.bytes)], { encoding: 'utf8' });
  if (result.status !== 0) {
    throw new Error(`corvantis-unzip refused the archive (${result.status}): ${result.stderr.trim()}`);
  }
}

function record(fields) {
  return Buffer.from(`${JSON.stringify({ format: RECORD_FORMAT, ...fields })}\n`);
}

function parseRecord(bytes) {
  const fields = JSON.parse(bytes.toString('utf8'));
  if (fields.format !== RECORD_FORMAT) throw new Error('unknown transaction record format');
  return fields;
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
  BUNDLE, paths, prepare, install, pack, extract, record, parseRecord,
  applicationScript, environment, installedVersion,
};
