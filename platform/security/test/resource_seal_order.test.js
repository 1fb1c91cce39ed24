'use strict';
// The files of a resource seal are hashed on every core, but the verdict
// must be the one a walk hashing each file in turn gives: the first entry
// that fails in walk order (directory listing order, depth first) is the
// one corvantis-codesign names, on one CPU or on all of them, and a file
// replaced after the walk looked at it is refused, not hashed in its
// place.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { spawn, spawnSync } = require('node:child_process');
const { codesignPath } = require('../../../scripts/lib/native');
const { codesignVerify } = require('../fixtures/codesign-verify');
const { buildApp } = require('../fixtures/bundle-builder');
const { walkOrder } = require('../fixtures/walk-order');

// Enough files and directories that the walk hands the hashing threads
// several batches; the exchange test wants them all in one.
const MANY_DIRECTORIES = 180;
const FEW_DIRECTORIES = 40;
const FILES_PER_DIRECTORY = 14;

function temporary(t) {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'seal-order-')));
  t.after(() => { if (!t.failed) fs.rmSync(dir, { recursive: true, force: true }); });
  return dir;
}

function resources(directories) {
  const files = { 'Resources/app.txt': 'Corvantis resources\n' };
  for (let d = 0; d < directories; d++) {
    for (let f = 0; f < FILES_PER_DIRECTORY; f++) {
      files[`Resources/set${d}/item${f}.dat`] = Buffer.alloc(((d * 31 + f * 7) % 40) * 1024 + 1, (d + f) % 251);
    }
  }
  return files;
}

function verify(app, cpus) {
  const command = cpus === 'one' ? ['taskset', ['-c', '0', codesignPath, 'verify', app]] : [codesignPath, ['verify', app]];
  const run = spawnSync(command[0], command[1], { encoding: 'utf8', timeout: 120000 });
  assert.equal(run.signal, null, `killed by ${run.signal}: ${run.stderr}`);
  assert.ok(run.status === 0 || run.status === 1, `${run.status}: ${run.stderr}`);
  return JSON.parse(run.stdout);
}

const edit = (file) => fs.appendFileSync(file, 'x');
const add = (file) => { const added = path.join(path.dirname(file), 'added.dat'); fs.writeFileSync(added, 'x'); return added; };
const remove = (file) => fs.rmSync(file);

// Each damage names a resource by its place in the walk before any change
// (0 first, 1 last) and what is done to it or beside it. The expected
// report is the damaged entry met first once every change is made; a
// missing file is only noticed after the walk.
const rows = [
  { name: 'edited files at both ends of the walk', damage: [[edit, 0], [edit, 1]] },
  { name: 'edited files at the last end and in the middle', damage: [[edit, 1], [edit, 0.5]] },
  { name: 'an edited file early and a file added late', damage: [[edit, 0.05], [add, 0.95]] },
  { name: 'a file added early and an edited file late', damage: [[add, 0.05], [edit, 0.95]] },
  { name: 'an edited file in the last batch and a file added after it', damage: [[edit, 0.97], [add, 1]] },
  { name: 'a file removed early and an edited file late', damage: [[remove, 0.02], [edit, 0.98]] },
  { name: 'a file removed alone', damage: [[remove, 0.6]] },
];

function expectedDetail(app, changes) {
  const contents = path.join(app, 'Contents');
  const order = walkOrder(contents);
  const met = changes.filter((c) => c.kind !== 'missing').map((c) => ({ ...c, at: order.indexOf(c.file) }));
  met.sort((a, b) => a.at - b.at);
  const first = met.length > 0 ? met[0] : changes.find((c) => c.kind === 'missing');
  return `file ${first.kind}: ${first.file}`;
}

test('the first entry that fails in walk order is the one reported, on one CPU and on all', async (t) => {
  const dir = temporary(t);
  const { app: fixture } = buildApp(dir, { framework: false, resources: resources(MANY_DIRECTORIES) });
  for (const [index, row] of rows.entries()) {
    await t.test(row.name, () => {
      const app = path.join(dir, `row${index}`, 'Corvantis.app');
      fs.cpSync(fixture, app, { recursive: true, verbatimSymlinks: true });
      const sealed = walkOrder(path.join(app, 'Contents', 'Resources'));
      const changes = row.damage.map(([action, place]) => {
        const file = sealed[Math.round(place * (sealed.length - 1))];
        const added = action(file);
        if (action === add) return { kind: 'added', file: added };
        return { kind: action === remove ? 'missing' : 'modified', file };
      });
      const detail = expectedDetail(app, changes);
      for (const cpus of ['all', 'one']) {
        assert.deepEqual(verify(app, cpus), { valid: false, reason: 'resources', detail }, `${row.name} on ${cpus} CPUs`);
      }
    });
  }
});

function exchanger(triggerDir, target, replacement) {
  const child = spawn('python3', [path.join(__dirname, 'resource_exchanger.py'), triggerDir, target, replacement],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  return {
    async ready() {
      const { value } = await lines.next();
      assert.equal(value, 'ready');
    },
    async report() {
      child.stdin.end();
      const { value, done } = await lines.next();
      assert.ok(!done, 'the exchanger ended without a report');
      return JSON.parse(value);
    },
  };
}

// The walk looks at every file before the first is hashed; the file last
// in walk order is then exchanged for a copy of itself. Same bytes, but not
// the file the walk looked at: it must be refused unless it was opened
// before the exchange.
test('a sealed file replaced by an identical copy while the files are hashed is refused', async (t) => {
  const dir = temporary(t);
  const { app: fixture } = buildApp(dir, { framework: false, resources: resources(FEW_DIRECTORIES) });
  const ROUNDS = 12;
  let landedFirst = 0;
  for (let round = 0; round < ROUNDS; round++) {
    await t.test(`round ${round + 1}`, async () => {
      const app = path.join(dir, `round${round}`, 'Corvantis.app');
      fs.cpSync(fixture, app, { recursive: true, verbatimSymlinks: true });
      const order = walkOrder(path.join(app, 'Contents', 'Resources'));
      const target = order[order.length - 1];
      const replacement = path.join(dir, `round${round}`, 'replacement');
      fs.copyFileSync(target, replacement);
      const watcher = exchanger(path.dirname(order[0]), target, replacement);
      await watcher.ready();
      const result = await codesignVerify(app);
      const report = await watcher.report();
      assert.ok(report.exchanged, 'no file was hashed in the watched directory');
      if (report.targetOpenedFirst) {
        // The original was opened before the exchange: hashing it was right.
        assert.equal(result.valid, true, JSON.stringify(result));
        return;
      }
      landedFirst++;
      assert.deepEqual(result, { valid: false, reason: 'resources', detail: `file modified: ${target}` });
    });
  }
  assert.ok(landedFirst > 0, 'the exchange never landed before the file was opened');
});
