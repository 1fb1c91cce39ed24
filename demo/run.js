#!/usr/bin/env node
'use strict';
// One whole update installation of Corvantis, end to end, with the real
// add-ons and programs, in a new sandbox directory:
//
//   node demo/run.js [--sandbox DIR] [--bundles DIR] [--crash-after=N]
//   node demo/run.js --resume SANDBOX
//
// --crash-after=N kills the installer with SIGKILL right after step N;
// --resume reads the transaction record the installer left and finishes or
// rolls back, so that the installed bundle is always one whole version.
// --bundles reuses (or fills) a folder of built bundles.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { parseArgs } = require('node:util');
const { sysbridgePath } = require('../scripts/lib/native.js');
const layout = require('./layout.js');
const { buildBundles } = require('./bundles.js');
const { runUnderWarden } = require('./warden.js');
const { TrayPictures } = require('./tray.js');
const { resume } = require('./recovery.js');

const sysbridge = require(sysbridgePath);
const STEPS = 9;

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

// Each step prints one line: its number, what it did, how long it took.
function stepper(crashAfter, tray) {
  let number = 0;
  return async function step(phase, action) {
    number += 1;
    tray.show(phase, number / STEPS);
    const started = process.hrtime.bigint();
    const report = (said) => {
      const ms = Number(process.hrtime.bigint() - started) / 1e6;
      process.stdout.write(`step ${number}/${STEPS}  ${said}  (${ms.toFixed(1)} ms)\n`);
    };
    // The last step never returns: it reports before it replaces the process.
    report(await action(report));
    tray.picture(`step-${number}`);
    if (number === crashAfter) {
      process.stdout.write(`crash       killing the installer after step ${number}\n`);
      process.kill(process.pid, 'SIGKILL');
    }
  };
}

async function install(opts) {
  const sandbox = opts.sandbox ? path.resolve(opts.sandbox) : fs.mkdtempSync(path.join(os.tmpdir(), 'corvantis-demo-'));
  const where = layout.prepare(sandbox);
  const tray = new TrayPictures(where.pictures);
  const step = stepper(opts.crashAfter, tray);
  process.stdout.write(`sandbox     ${sandbox}\n`);
  let bundles, archive, lease, applications, staging, installed, staged, record;

  await step('building', () => {
    bundles = buildBundles(opts.bundles ? path.resolve(opts.bundles) : where.builds);
    layout.install(bundles.v1.app, where.installed);
    archive = layout.pack(bundles.v2.app, where.archive);
    return `built ${bundles.v1.version} and ${bundles.v2.version} signed by team ${bundles.team}, installed ${bundles.v1.version}, packed ${archive.bytes} bytes`;
  });
  await step('extracting', () => {
    layout.extract(archive, where.staging);
    return `corvantis-unzip authenticated sha256 ${archive.digest.slice(0, 12)}… and extracted Corvantis.app`;
  });
  await step('verifying', async () => {
    await sysbridge.verifyMacBundle(where.stagedApp, bundles.requirement, bundles.v2.version, bundles.architecture);
    const status = await runUnderWarden('/usr/bin/du', ['-sk', where.stagedApp]);
    return `signature, version ${bundles.v2.version} and ${bundles.architecture} verified; du under corvantis-warden reported status ${status}`;
  });
  await step('locking', () => {
    lease = sysbridge.acquireMacUpdateLease(where.installed, true);
    if (lease === null) throw new Error('another installer holds the lease');
    return 'took the exclusive installation lease';
  });
  await step('opening', () => {
    applications = sysbridge.openMacUpdateDirectory(where.applications, false);
    staging = sysbridge.openMacUpdateDirectory(where.staging, true);
    installed = sysbridge.inspectMacUpdateDirectory(applications, layout.BUNDLE);
    staged = sysbridge.inspectMacUpdateDirectory(staging, layout.BUNDLE);
    return `installed is ${installed}, staged is ${staged}`;
  });
  await step('flushing', () => {
    sysbridge.syncMacUpdateTree(staging, layout.BUNDLE, staged);
    record = layout.record({
      from: bundles.v1.version, to: bundles.v2.version, installed, staged,
      requirement: bundles.requirement, architecture: bundles.architecture,
    });
    sysbridge.writeMacUpdateRecord(staging, record);
    return `flushed the staged tree, wrote a ${record.length}-byte transaction record`;
  });
  await step('installing', () => {
    sysbridge.exchangeMacUpdateDirectories(applications, layout.BUNDLE, installed, staging, layout.BUNDLE, staged);
    return `swapped ${bundles.v2.version} in, ${bundles.v1.version} out`;
  });
  await step('cleaning', async () => {
    sysbridge.removeMacUpdateTree(staging, layout.BUNDLE, installed);
    sysbridge.removeMacUpdateRecord(staging, record);
    const memory = await sysbridge.applicationMemory();
    const mib = (memory.bytes / 1048576).toFixed(1);
    return `removed the old tree and the record; the application uses ${mib} MiB over ${memory.processCount} process(es)`;
  });
  await step('relaunching', (report) => {
    tray.done(bundles.v2.version);
    const descriptor = sysbridge.prepareMacUpdateLeaseExec(lease);
    sysbridge.closeMacUpdateDirectory(applications);
    sysbridge.closeMacUpdateDirectory(staging);
    report(`made lease descriptor ${descriptor} inheritable, replacing the process with ${bundles.v2.version}`);
    const crash = opts.crashAfter === STEPS ? ['CORVANTIS_DEMO_CRASH_RELAUNCHED=1'] : [];
    sysbridge.replaceProcess(process.execPath,
      [layout.applicationScript(where.installed), sysbridgePath, where.installed, String(descriptor), where.pictures],
      [...layout.environment(), ...crash]);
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
  process.stderr.write(`demo: ${error.message}\n`);
  process.exitCode = 1;
});
