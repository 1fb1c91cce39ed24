'use strict';
// Two installations of one update on one bundle and one staging directory,
// in one process (they share the tree worker) and in two: whichever is
// cancelled, whenever, the other never ends up putting in place a tree the
// first took back. After both have settled (and a recovery), the installed
// bundle is one whole version, and 2.0.0 whenever a call said it installed
// it. Each round's timing comes from its seed, printed in its name, so a
// failing round can be run again as it was.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const corvantis = require('../index.js');
const { sandbox, installedVersion } = require('./fixtures.js');
const { generator } = require('../../packages/daemon-management/test/update_helpers.js');

const INSTALLER = path.join(__dirname, 'installer.js');
const ROUNDS_IN_ONE_PROCESS = 16;
const ROUNDS_IN_TWO = 8;
// The moments one call is cancelled at: when the other (or itself) has
// finished one of these steps.
const MOMENTS = ['extract', 'verify', 'flush', 'lease', 'open'];
// An archive the extractor needs a while to authenticate, so that the
// cancelled call is still extracting (and has written nothing) while the
// other goes through its steps: a sparse file of zeros under a wrong digest.
const SLOW_ARCHIVE_BYTES = 1 << 30;

function slowArchive(box) {
  const file = path.join(box.dir, 'slow.zip');
  fs.writeFileSync(file, '', { mode: 0o600 });
  fs.truncateSync(file, SLOW_ARCHIVE_BYTES);
  return { ...box.options, archivePath: file, archiveSize: SLOW_ARCHIVE_BYTES, archiveSha256: 'ab'.repeat(32) };
}

function pick(random, list) {
  return list[Math.floor(random() * list.length)];
}

function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function settle(promise) {
  try {
    const value = await promise;
    return { ok: true, value };
  } catch (error) {
    return { ok: false, error };
  }
}

// What every round must end with, given how the two calls ended: the call
// that was not cancelled installed the update or was refused at once
// because the other was using the staging directory; a failure of its own
// means the other took back its tree.
async function assertOneWholeVersion(box, outcomes, victim) {
  const other = outcomes[1 - victim];
  const refusedAtOnce = (text) => /another installation is using/.test(text);
  assert.ok(other.ok || refusedAtOnce(other.ok === false && other.error ? other.error.message : other.text || ''),
    `the call that was not cancelled failed: ${other.error ? other.error.message : other.text}`);
  for (const outcome of outcomes) {
    if (!outcome.ok && outcome.error !== undefined) {
      assert.ok(outcome.error instanceof corvantis.UpdateError, String(outcome.error && outcome.error.stack));
      assert.ok(corvantis.codes.includes(outcome.error.code), outcome.error.code);
    }
  }
  const said = outcomes.some((outcome) => outcome.ok);
  const now = installedVersion(box);
  assert.ok(now === '1.0.0' || now === '2.0.0', `the installed bundle is ${now}`);
  if (said) assert.equal(now, '2.0.0', 'a call said it installed 2.0.0');
  const recovered = await corvantis.recoverUpdate(box.recover);
  const after = installedVersion(box);
  assert.ok(after === '1.0.0' || after === '2.0.0', `after recovery (${recovered.outcome}) the installed bundle is ${after}`);
  if (said) assert.equal(after, '2.0.0');
}

async function oneProcessRound(t, seed) {
  const random = generator(seed);
  const box = sandbox(t);
  const victim = random() < 0.5 ? 0 : 1;
  const moment = pick(random, MOMENTS);
  const watchOther = random() < 0.75;
  const startGap = Math.floor(random() * 40);
  const slow = random() < 0.6;
  const options = [box.options, box.options];
  if (slow) options[victim] = slowArchive(box);
  const controllers = [new AbortController(), new AbortController()];
  const progress = (who) => (event) => {
    const watched = watchOther ? 1 - victim : victim;
    if (who === watched && event.name === moment && event.done) controllers[victim].abort(new Error(`round ${seed}`));
  };
  const first = settle(corvantis.installUpdate(options[0], { signal: controllers[0].signal, onProgress: progress(0) }));
  if (startGap > 0) await delay(startGap);
  const second = settle(corvantis.installUpdate(options[1], { signal: controllers[1].signal, onProgress: progress(1) }));
  const outcomes = await Promise.all([first, second]);
  for (const outcome of outcomes) if (outcome.ok) outcome.value.release();
  t.diagnostic(`call ${victim}${slow ? ' (slow archive)' : ''} cancelled after ${watchOther ? 'the other\'s' : 'its own'} ${moment}, ` +
    `${startGap} ms apart: ${outcomes.map((o) => (o.ok ? 'installed' : o.error.code)).join(', ')}`);
  await assertOneWholeVersion(box, outcomes, victim);
}

function installer(options, mode) {
  const child = spawn(process.execPath, [INSTALLER, JSON.stringify(options), mode], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => { out += chunk; child.emit('text', out); });
  child.stderr.on('data', (chunk) => { out += chunk; });
  child.ended = new Promise((resolve) => {
    child.on('exit', (status) => resolve({ ok: status === 0 && /^install 2\.0\.0$/m.test(out), text: out.trim() }));
  });
  return child;
}

// The first process is cancelled (by a signal it turns into an abort) when
// the second has finished the chosen step, or after its own.
async function twoProcessRound(t, seed) {
  const random = generator(seed);
  const box = sandbox(t);
  const moment = pick(random, MOMENTS);
  const startGap = Math.floor(random() * 60);
  const slow = random() < 0.6;
  const first = installer(slow ? slowArchive(box) : box.options, slow ? 'abort-on-usr2' : `abort-after-${moment}`);
  if (startGap > 0) await delay(startGap);
  const second = installer(box.options, 'none');
  if (slow) {
    const wanted = new RegExp(`^done ${moment}$`, 'm');
    second.on('text', (text) => { if (wanted.test(text) && first.exitCode === null) first.kill('SIGUSR2'); });
  }
  const outcomes = await Promise.all([first.ended, second.ended]);
  t.diagnostic(`the first${slow ? ` (slow archive) is cancelled after the second's ${moment}` : ` cancels itself after ${moment}`}, ` +
    `${startGap} ms apart: ${outcomes.map((o) => o.text.split('\n').pop()).join(' | ')}`);
  await assertOneWholeVersion(box, outcomes, 0);
}

test('two installations in one process never undo each other', async (t) => {
  for (let round = 1; round <= ROUNDS_IN_ONE_PROCESS; round++) {
    const seed = 0x5eed0000 + round;
    await t.test(`seed ${seed}`, (t) => oneProcessRound(t, seed));
  }
});

test('two installations in two processes never undo each other', async (t) => {
  for (let round = 1; round <= ROUNDS_IN_TWO; round++) {
    const seed = 0x7eed0000 + round;
    await t.test(`seed ${seed}`, (t) => twoProcessRound(t, seed));
  }
});

test('a second call on a staging directory in use is refused and says so', async (t) => {
  const box = sandbox(t);
  const first = corvantis.installUpdate(box.options);
  const second = await settle(corvantis.stageUpdate(box.options));
  assert.equal(second.ok, false);
  assert.equal(second.error.code, 'ERR_UPDATE_STAGING');
  assert.equal(second.error.reason, 'busy');
  assert.match(second.error.message, /another installation is using/);
  (await first).release();
  assert.equal(installedVersion(box), '2.0.0');
});
