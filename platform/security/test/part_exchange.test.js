'use strict';
// verifyMacBundle while another process exchanges one part of the bundle
// (renameat2 with RENAME_EXCHANGE) for a tampered copy kept outside it,
// timed by inotify at the first sealed file the check hashes: by then the
// check has opened and read that part and holds it open. The check must
// not resolve when the exchange landed before it had finished (the open of
// the last file it hashes came after the exchange): the bundle's path
// then holds the tampered copy. Each part is put back after each round.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');
const { sysbridgePath } = require('../../../scripts/lib/native');
const { codesignVerify } = require('../fixtures/codesign-verify');
const { scratchFor } = require('../../../scripts/lib/scratch.js');
const { buildApp } = require('../fixtures/bundle-builder');
const { walkOrder } = require('../fixtures/walk-order');
const { outcome } = require('../../../packages/daemon-management/test/verify_outcome');

const sysbridge = require(sysbridgePath);

const REQUIREMENT = 'identifier "com.corvantis.desktop"';
const VERSION = '1.2.3';
const ROUNDS = 20;
// A busy machine can starve the exchanger in every one of the rounds; more
// are run, up to this many, until one exchange lands in time.
const MAXIMUM_ROUNDS = 100;
// Enough sealed files that the hashing outlasts the exchanger's reaction,
// few enough that they are hashed in one batch at the end of their seal.
const DIRECTORIES = 8;
const FILES_PER_DIRECTORY = 30;

const FRAMEWORK = 'Contents/Frameworks/Helper.framework';
// Each part is exchanged while the seal named by `seal` is hashed: the
// app's own, or the framework's, which is checked after every part of the
// framework was read.
const PARTS = [
  { part: 'Contents', seal: 'app' },
  { part: 'Contents/Info.plist', seal: 'app' },
  { part: 'Contents/MacOS', seal: 'app' },
  { part: 'Contents/MacOS/Corvantis', seal: 'app' },
  { part: 'Contents/_CodeSignature', seal: 'app' },
  { part: 'Contents/_CodeSignature/CodeResources', seal: 'app' },
  { part: 'Contents/Resources', seal: 'app' },
  { part: 'Contents/Frameworks', seal: 'framework' },
  { part: FRAMEWORK, seal: 'framework' },
  { part: `${FRAMEWORK}/Versions`, seal: 'framework' },
  { part: `${FRAMEWORK}/Versions/A`, seal: 'framework' },
  { part: `${FRAMEWORK}/Versions/A/Helper`, seal: 'framework' },
  { part: `${FRAMEWORK}/Versions/A/Resources/Info.plist`, seal: 'framework' },
  { part: `${FRAMEWORK}/Versions/A/_CodeSignature`, seal: 'framework' },
];

const CODESIGN_PARTS = ['Contents', 'Contents/Info.plist', `${FRAMEWORK}/Versions/A`];

function bulk(prefix) {
  const files = {};
  for (let d = 0; d < DIRECTORIES; d++) {
    for (let f = 0; f < FILES_PER_DIRECTORY; f++) {
      files[`${prefix}bulk${d}/item${f}.dat`] = Buffer.alloc(((d * 13 + f * 7) % 24) * 1024 + 1, (d + f) % 251);
    }
  }
  return files;
}

// The tampered copy: a file with a byte more, a directory with a file more.
function tamperedCopy(from, to) {
  fs.cpSync(from, to, { recursive: true, verbatimSymlinks: true });
  if (fs.lstatSync(to).isDirectory()) fs.writeFileSync(path.join(to, 'tampered.txt'), 'not signed\n');
  else fs.appendFileSync(to, 'x');
}

function exchanger() {
  const child = spawn('python3', [path.join(__dirname, 'part_exchanger.py')], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const exited = new Promise((resolve) => child.on('exit', resolve));
  return {
    async ask(command) {
      child.stdin.write(`${command}\n`);
      const { value, done } = await lines.next();
      assert.ok(!done, `the exchanger ended before answering ${command}`);
      return value;
    },
    async close() {
      child.stdin.end();
      await exited;
    },
  };
}

// The app's seal is hashed with every part of the app read; the
// framework's, with every part of the framework read. Each holds the bulk
// files, so that the last file it hashes comes well after the first.
function fixtures(dir) {
  const made = (name, options) => {
    fs.mkdirSync(path.join(dir, name));
    return buildApp(path.join(dir, name), { archs: ['x86_64'], ...options }).app;
  };
  const app = made('app', { framework: false, resources: { 'Resources/app.txt': 'Corvantis resources\n', ...bulk('Resources/') } });
  const withFramework = made('framework', { frameworkSigning: { perVersion: { A: { files: bulk('Resources/') } } } });
  return {
    app: { app, base: path.join(app, 'Contents', 'Resources') },
    framework: { app: withFramework, base: path.join(withFramework, FRAMEWORK, 'Versions', 'A', 'Resources') },
  };
}

// Rounds of check() with target exchanged for spare at the first file the
// seal at base hashes: at least ROUNDS, more while none has landed.
// judge(result, round) is called for each round whose exchange landed
// before the check had finished; returns how many did of how many.
async function exchangeRounds(attacker, { base, target, spare, check, judge }) {
  const order = walkOrder(base);
  const first = order[0];
  const last = order[order.length - 1];
  let landed = 0;
  let round = 0;
  for (; round < ROUNDS || (landed === 0 && round < MAXIMUM_ROUNDS); round++) {
    assert.equal(await attacker.ask(`arm ${path.dirname(first)} ${path.dirname(last)} ${path.basename(last)} ${target} ${spare}`), 'armed');
    const result = await check();
    const report = JSON.parse(await attacker.ask('report'));
    assert.ok(report.exchanged, `round ${round + 1}: the check hashed no file in ${path.dirname(first)}`);
    if (report.lateOpenedAfter) {
      landed++;
      judge(result, round);
    }
  }
  return { landed, round };
}

test('a part of the bundle exchanged for a tampered copy during the check is never resolved for', async (t) => {
  const dir = scratchFor(t, { prefix: 'part-exchange-' });
  const bundles = fixtures(dir);
  for (const { app } of Object.values(bundles)) {
    assert.equal(await outcome(sysbridge.verifyMacBundle(app, REQUIREMENT, VERSION, 'x86_64')), 'accepted');
  }
  const attacker = exchanger();
  t.after(() => attacker.close());
  const spares = path.join(dir, 'spares');
  fs.mkdirSync(spares);
  const spareOf = (part) => path.join(spares, `${PARTS.findIndex((p) => p.part === part)}-${path.basename(part)}`);
  for (const { part, seal } of PARTS) {
    await t.test(part, async () => {
      const { app, base } = bundles[seal];
      const target = path.join(app, part);
      const spare = spareOf(part);
      tamperedCopy(target, spare);
      // The tampered copy at the part's name is refused: the rounds below
      // can only resolve for the signed part.
      assert.equal(await attacker.ask(`swap ${target} ${spare}`), 'swapped');
      const atRest = await outcome(sysbridge.verifyMacBundle(app, REQUIREMENT, VERSION, 'x86_64'));
      assert.equal(await attacker.ask(`swap ${target} ${spare}`), 'swapped');
      assert.equal(atRest, 'rejected', 'the bundle with the tampered copy in place');

      const { landed, round } = await exchangeRounds(attacker, {
        base, target, spare,
        check: () => outcome(sysbridge.verifyMacBundle(app, REQUIREMENT, VERSION, 'x86_64')),
        judge: (result, n) => assert.equal(result, 'rejected', `round ${n + 1}: resolved after ${part} was exchanged mid-check`),
      });
      // Without an exchange landing in time the rounds would show nothing.
      t.diagnostic(`${part}: ${landed} of ${round} exchanges landed before the check had finished`);
      assert.ok(landed > 0, `no exchange of ${part} landed before the check had finished`);
      assert.equal(await outcome(sysbridge.verifyMacBundle(app, REQUIREMENT, VERSION, 'x86_64')), 'accepted',
        'the bundle with every part put back');
    });
  }
  // corvantis-codesign runs the same check and names the entry that no
  // longer is the one it read: the part itself, not anything beneath it.
  for (const { part, seal } of PARTS.filter((p) => CODESIGN_PARTS.includes(p.part))) {
    await t.test(`corvantis-codesign with ${part} exchanged`, async () => {
      const { app, base } = bundles[seal];
      const target = path.join(app, part);
      const { landed } = await exchangeRounds(attacker, {
        base, target, spare: spareOf(part), check: () => codesignVerify(app),
        judge: (result, n) => assert.deepEqual(result, { valid: false, reason: 'code changed', detail: `code changed: ${target}` },
          `round ${n + 1}`),
      });
      assert.ok(landed > 0, `no exchange of ${part} landed before the check had finished`);
    });
  }
});
