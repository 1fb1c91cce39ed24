#!/usr/bin/env node
'use strict';
// One whole update of Corvantis, end to end, with the real add-ons and
// programs, in a new sandbox directory, through the host library (lib/):
// while Corvantis 1.0.0 runs (it holds a shared lease on its bundle),
// stageUpdate extracts, verifies and flushes 2.0.0 beside it and leaves it
// waiting; when the user quits, installStagedUpdate checks it again and
// swaps it in; relaunch hands the lease to the new version. The tray line
// follows the progress. The update comes as a delta from the installed
// version with the full archive beside it; before the main road, a copy of
// the installed bundle with one byte changed shows the other road: the
// delta fails there and installUpdate (stage and install in one call)
// falls back to the full archive.
//
//   node demo/run.js [--sandbox DIR] [--bundles DIR] [--crash-after=N]
//   node demo/run.js --resume SANDBOX
//
// --crash-after=N kills the installer with SIGKILL right after step N;
// --resume starts the application again: recoverUpdate finishes or rolls
// back, so that the installed bundle is always one whole version, and an
// update that was staged waits and is installed when the user quits.
// --bundles reuses (or fills) a folder of built bundles.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const diagnostics = require('node:diagnostics_channel');
const { parseArgs } = require('node:util');
const corvantis = require('../lib/index.js');
const sysbridge = require('../lib/sysbridge.js');
const layout = require('./layout.js');
const { buildBundles } = require('./bundles.js');
const { TrayPictures } = require('./tray.js');
const { resume } = require('./recovery.js');
const { feedRoad } = require('./feed.js');

// Step 1 builds and packs, steps 2 to 4 are stageUpdate's, 5 to 9
// installStagedUpdate's, 10 relaunches. The fallback road runs between
// steps 1 and 2, in its own sandbox.
const STEPS = 10;
const STAGE_FIRST_STEP = 2;
const AT_QUIT_FIRST_STEP = 5;
const FALLBACK_SANDBOX = 'Modified';
// Its bytes are the same in both versions, so the delta keeps it.
const MODIFIED_FILE = 'Contents/Resources/corvantis.js';

function options() {
  const { values } = parseArgs({
    options: {
      sandbox: { type: 'string' },
      bundles: { type: 'string' },
      resume: { type: 'string' },
      'crash-after': { type: 'string' },
    },
  });
  const crashAfter = values['crash-after'] === undefined ? 0 : Number(values['crash-after']);
  if (!Number.isInteger(crashAfter) || crashAfter < 0 || crashAfter > STEPS) {
    throw new Error(`--crash-after takes a step from 1 to ${STEPS}`);
  }
  return { ...values, crashAfter };
}

class Steps {
  constructor(crashAfter, tray) {
    this.crashAfter = crashAfter;
    this.tray = tray;
    this.started = 0n;
  }

  begin(number, phase) {
    this.tray.show(phase, (number - 1) / STEPS);
    this.started = process.hrtime.bigint();
  }

  // Each step prints one line: its number, what it did, how long it took.
  end(number, said) {
    const ms = Number(process.hrtime.bigint() - this.started) / 1e6;
    process.stdout.write(`step ${number}/${STEPS}  ${said}  (${ms.toFixed(1)} ms)\n`);
    this.tray.picture(`step-${number}`);
    if (number === this.crashAfter) {
      process.stdout.write(`crash       killing the installer after step ${number}\n`);
      process.kill(process.pid, 'SIGKILL');
    }
  }
}

// What the demo says about each step of the two roads; the identities
// come from the library's diagnostics channel.
function describe(road, name, bundles, archive, identities, by) {
  switch (`${road}:${name}`) {
    case 'stage:extract':
      if (by.delta) {
        return `corvantis-delta under corvantis-warden authenticated ${by.delta.bytes} bytes, sha256 ${by.delta.digest.slice(0, 12)}…, ` +
          `and made Corvantis.app ${bundles.v2.version} from the installed ${bundles.v1.version}`;
      }
      return `corvantis-unzip under corvantis-warden authenticated ${archive.bytes} bytes, sha256 ${archive.digest.slice(0, 12)}…, and extracted Corvantis.app`;
    case 'stage:verify': return `signature, version ${bundles.v2.version} and ${bundles.architecture} verified; newer than the installed ${bundles.v1.version}`;
    case 'stage:flush': return `flushed the staged tree ${identities.staged} in a worker and wrote the staged record: ${bundles.v2.version} waits`;
    case 'at-quit:lease': return 'took the exclusive installation lease';
    case 'at-quit:open': return `the staged tree is still ${identities.staged}; installed is ${identities.installed}`;
    case 'at-quit:verify': return `verified the staged ${bundles.v2.version} again on every core`;
    case 'at-quit:swap': return `wrote the transaction record, swapped ${bundles.v2.version} in, ${bundles.v1.version} out`;
    case 'at-quit:clean': return 'removed the old tree in a worker, and the record';
    default: return name;
  }
}

function deltaOption(delta) {
  return { path: delta.path, sha256: delta.digest, size: delta.bytes };
}

// The road a host takes when the installed bundle is not what the delta was
// made from: a copy of the installed version with one byte changed, the
// same update downloaded, and installUpdate falling back to the full archive.
async function fallbackRoad(where, bundles) {
  const side = layout.prepare(path.join(where.sandbox, FALLBACK_SANDBOX));
  layout.install(bundles.v1.app, side.installed);
  const file = path.join(side.installed, MODIFIED_FILE);
  const bytes = fs.readFileSync(file);
  bytes[0] ^= 0x20;
  fs.writeFileSync(file, bytes);
  const archive = layout.pack(bundles.v2.app, side.archive);
  const delta = layout.makeDelta(bundles.v1.app, bundles.v2.app, side.delta);
  process.stdout.write(`fallback    ${side.installed}: ${bundles.v1.version} with one byte of ${MODIFIED_FILE} changed\n`);
  const warnings = [];
  const update = await corvantis.installUpdate({
    archivePath: archive.path, archiveSha256: archive.digest, archiveSize: archive.bytes,
    delta: deltaOption(delta),
    bundlePath: side.installed, stagingPath: side.staging,
    requirement: bundles.requirement, version: bundles.v2.version, architecture: bundles.architecture,
    installedVersion: bundles.v1.version,
  }, { log: { warn: (line) => warnings.push(line) } });
  update.release();
  for (const line of warnings) process.stdout.write(`fallback    ${line.replace(/\s+/g, ' ')}\n`);
  const from = update.delta === 'applied' ? 'the delta' : 'the full archive';
  process.stdout.write(`fallback    delta ${update.delta}; Corvantis ${layout.installedVersion(side.installed)} is installed there from ${from}\n`);
}

async function install(opts) {
  const sandbox = opts.sandbox ? path.resolve(opts.sandbox) : fs.mkdtempSync(path.join(os.tmpdir(), 'corvantis-demo-'));
  const where = layout.prepare(sandbox);
  const tray = new TrayPictures(where.pictures);
  const steps = new Steps(opts.crashAfter, tray);
  process.stdout.write(`sandbox     ${sandbox}\n`);

  steps.begin(1, 'building');
  const bundles = buildBundles(opts.bundles ? path.resolve(opts.bundles) : where.builds);
  layout.install(bundles.v1.app, where.installed);
  const archive = layout.pack(bundles.v2.app, where.archive);
  const delta = layout.makeDelta(bundles.v1.app, bundles.v2.app, where.delta);
  layout.saveSettings(where, bundles);
  steps.end(1, `built ${bundles.v1.version} and ${bundles.v2.version} signed by team ${bundles.team}, installed ${bundles.v1.version}, ` +
    `packed ${archive.bytes} bytes, made a delta of ${delta.bytes} bytes`);
  await fallbackRoad(where, bundles);
  await feedRoad(where, bundles);

  let identities = {};
  const by = { delta: null };
  diagnostics.subscribe(corvantis.diagnosticsChannel, (message) => {
    identities = message.identities;
    if (message.event === 'delta-applied') by.delta = delta;
  });
  const progress = (road, first) => (event) => {
    const number = event.step + first - 1;
    if (event.done) steps.end(number, describe(road, event.name, bundles, archive, identities, by));
    else if (event.bytes === undefined) steps.begin(number, event.phase);
  };
  const place = { bundlePath: where.installed, stagingPath: where.staging };
  const wanted = { requirement: bundles.requirement, version: bundles.v2.version, architecture: bundles.architecture };

  // Corvantis 1.0.0 runs: it holds a shared lease on its own bundle, which
  // staging does not need and the install at quit waits for.
  const running = sysbridge.acquireMacUpdateLease(where.installed, false);
  process.stdout.write(`running     Corvantis ${bundles.v1.version} runs and holds a shared lease on its bundle\n`);
  const staged = await corvantis.stageUpdate({
    archivePath: archive.path, archiveSha256: archive.digest, archiveSize: archive.bytes,
    delta: deltaOption(delta), ...place, ...wanted, installedVersion: bundles.v1.version,
  }, { onProgress: progress('stage', STAGE_FIRST_STEP) });
  tray.show('installs at quit', null);
  tray.picture('staged');
  process.stdout.write(`staged      Corvantis ${staged.version} (delta ${staged.delta}) waits; Corvantis ${layout.installedVersion(where.installed)} ` +
    'keeps running from its own, unchanged bundle\n');
  sysbridge.releaseMacUpdateLease(running);
  process.stdout.write(`quit        the user quits Corvantis ${bundles.v1.version}: the staged update is installed now\n`);
  const update = await corvantis.installStagedUpdate({ ...place, ...wanted },
    { onProgress: progress('at-quit', AT_QUIT_FIRST_STEP) });

  steps.begin(STEPS, 'relaunching');
  const memory = await sysbridge.applicationMemory();
  tray.done(update.version);
  steps.end(STEPS, `Corvantis ${update.version} is installed; the application uses ` +
    `${(memory.bytes / 1048576).toFixed(1)} MiB over ${memory.processCount} process(es); relaunching`);
  const crash = opts.crashAfter === STEPS ? ['CORVANTIS_DEMO_CRASH_RELAUNCHED=1'] : [];
  corvantis.relaunch(update, {
    path: process.execPath,
    args: [layout.applicationScript(update.bundlePath), path.join(__dirname, '..'), update.bundlePath, where.pictures],
    env: [...layout.environment(), ...crash],
  });
}

async function main() {
  const opts = options();
  if (opts.resume) {
    await resume(path.resolve(opts.resume));
  } else {
    await install(opts);
  }
}

main().catch((error) => {
  const code = error.code ? ` [${error.code}${error.step ? ` at ${error.step}` : ''}]` : '';
  const cause = error.cause ? ` (${error.cause.message})` : '';
  process.stderr.write(`demo: ${error.message}${code}${cause}\n`);
  process.exitCode = 1;
});
