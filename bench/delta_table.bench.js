'use strict';
// The delta's entry table, and what a renamed folder costs:
// - table bytes of corvantis-delta create against the table of the record
//   layout it replaced (an 88-byte record per entry followed by its path,
//   link target and hash ranges, in one zstd frame at the level create
//   uses), rebuilt here from the same entries, on a bundle of 50,000 small
//   files and on the generated bundle of delta.bench.js;
// - the delta of the generated pair with its app folder renamed in the
//   new version, against the same pair without the rename.
// CORVANTIS_DELTA_BASELINE, when set, names a corvantis-delta binary of
// the older layout whose own table figures are printed beside.
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { nativeDir } = require('../scripts/lib/native.js');
const { reportRatio } = require('./lib/report');
const { generatedPair } = require('./delta.bench.js');
const { parseDelta, TYPE, METHOD, toolEnvironment } = require('../tools/delta/test/fixtures.js');

const deltaPath = path.join(nativeDir, 'corvantis-delta');
const TABLE_LEVEL = 12;
const SMALL_FILES = 50000;
// The figures are sizes: create need not take half of the machine's memory.
const MEMORY = '2G';

function run(command, args, options = {}) {
  const result = spawnSync(command, args, { env: toolEnvironment(), encoding: 'utf8', maxBuffer: 1 << 28, ...options });
  if (result.status !== 0) throw new Error(`${command} ${args.join(' ')}: ${result.stderr}`);
  return result;
}

// Creates the delta with tool; its table bytes (from the summary) and size.
function created(tool, oldApp, newApp, out) {
  fs.rmSync(out, { force: true });
  const started = process.hrtime.bigint();
  const result = run(tool, ['create', '--memory', MEMORY, oldApp, newApp, out]);
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  const table = Number(/bytes: (\d+) of table/.exec(result.stdout)[1]);
  return { table, size: fs.statSync(out).size, seconds, summary: result.stdout.trim().split('\n')[0] };
}

// The same entries in the record layout: record, path, target, hash ranges.
function recordTable(entries) {
  const parts = [];
  for (const e of entries) {
    const name = Buffer.from(e.path, 'latin1');
    const r = Buffer.alloc(88);
    r[0] = e.type; r[1] = e.method; r.writeUInt16LE(e.mode, 2); r.writeUInt16LE(name.length, 4);
    r[6] = e.hashRanges.length / 32;
    r.writeBigUInt64LE(BigInt(e.size), 8);
    r.writeBigUInt64LE(BigInt(e.payload.length), 16);
    if (e.type === TYPE.file && e.method !== METHOD.keep) e.digest.copy(r, 24);
    if (e.type === TYPE.file && e.method !== METHOD.keep && e.method !== METHOD.compressed) e.oldDigest.copy(r, 56);
    parts.push(r, name);
    if (e.type === TYPE.link) parts.push(Buffer.from(e.target, 'latin1'));
    parts.push(e.hashRanges);
  }
  const bytes = Buffer.concat(parts);
  const frame = spawnSync('zstd', ['-q', `-${TABLE_LEVEL}`, '-c', `--stream-size=${bytes.length}`], { input: bytes, env: toolEnvironment(), maxBuffer: 1 << 28 });
  return frame.stdout.length;
}

// Text files of a few hundred bytes, in 500 packages of two folders.
function smallFilePair(dir) {
  const words = [];
  for (let i = 0; i < 4000; i++) words.push(crypto.createHash('sha256').update(`w${i}`).digest('hex').slice(0, 3 + (i % 7)));
  // mulberry32: the same files on every run.
  let seed = 20261217;
  const random = () => {
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const text = (length) => { let s = ''; while (s.length < length) s += `${words[Math.floor(random() * words.length)]} `; return s.slice(0, length); };
  const files = {};
  for (let p = 0; p < SMALL_FILES / 100; p++) {
    for (const folder of ['lib', 'dist']) {
      for (let f = 0; f < 50; f++) {
        files[`Contents/Resources/app/node_modules/package${String(p).padStart(3, '0')}/${folder}/module${String(f).padStart(2, '0')}.js`] = text(200 + Math.floor(random() * 1300));
      }
    }
  }
  const next = { ...files };
  const names = Object.keys(files);
  for (let i = 0; i < names.length; i += 50) next[names[i]] = `${files[names[i]]}\n// changed\n`;
  for (const name of names.filter((n) => n.includes('/package007/'))) delete next[name];
  for (let f = 0; f < 100; f++) next[`Contents/Resources/app/node_modules/package500/lib/module${f}.js`] = text(300 + f);
  const write = (root, tree) => {
    for (const [name, content] of Object.entries(tree)) {
      const full = path.join(root, 'Corvantis.app', name);
      fs.mkdirSync(path.dirname(full), { recursive: true });
      fs.writeFileSync(full, content);
    }
    fs.writeFileSync(path.join(root, 'Corvantis.app', 'Contents', 'Info.plist'), '<plist/>');
    return path.join(root, 'Corvantis.app');
  };
  return [write(path.join(dir, 'v1'), files), write(path.join(dir, 'v2'), next)];
}

function applies(oldApp, delta, work) {
  const staging = fs.mkdtempSync(path.join(work, 'staging-'));
  fs.chmodSync(staging, 0o700);
  const bytes = fs.readFileSync(delta);
  const digest = crypto.createHash('sha256').update(bytes).digest('hex');
  const result = spawnSync(deltaPath, ['apply', oldApp, delta, staging, digest, String(bytes.length)], { encoding: 'utf8' });
  fs.rmSync(staging, { recursive: true, force: true });
  return result.status === 0;
}

function tableFigures(label, oldApp, newApp, work) {
  const out = path.join(work, 'table.delta');
  const current = created(deltaPath, oldApp, newApp, out);
  const records = recordTable(parseDelta(fs.readFileSync(out)).entries);
  console.log(`${label}: ${current.summary}`);
  console.log(`${label}: table ${current.table} bytes in columns, ${records} bytes as records (${(current.table / records).toFixed(3)}); delta ${current.size} bytes, create ${current.seconds.toFixed(1)} s`);
  if (process.env.CORVANTIS_DELTA_BASELINE) {
    const baseline = created(process.env.CORVANTIS_DELTA_BASELINE, oldApp, newApp, path.join(work, 'baseline.delta'));
    console.log(`${label}: the baseline binary's table ${baseline.table} bytes, delta ${baseline.size} bytes, create ${baseline.seconds.toFixed(1)} s`);
  }
  return { ratio: current.table / records, applied: applies(oldApp, out, work) };
}

// The new version's Resources/app folder renamed, in a copy of hard links.
function renamedCopy(newApp, work) {
  const copy = path.join(work, 'renamed', 'Corvantis.app');
  fs.mkdirSync(path.dirname(copy), { recursive: true });
  run('cp', ['-al', newApp, copy]);
  fs.renameSync(path.join(copy, 'Contents/Resources/app'), path.join(copy, 'Contents/Resources/application'));
  return copy;
}

function main() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'corvantis-delta-table-'));
  const ratios = [];
  try {
    console.log(`load average ${os.loadavg().map((x) => x.toFixed(2)).join(' ')}, ${os.availableParallelism()} cores`);
    const [small1, small2] = smallFilePair(path.join(work, 'small'));
    const small = tableFigures(`${SMALL_FILES} small files`, small1, small2, work);
    ratios.push(['table in columns / as records, 50,000 small files', small.ratio, 0.9]);
    const [generated1, generated2] = generatedPair();
    const generated = tableFigures('generated 300 MB bundle', generated1, generated2, work);
    ratios.push(['table in columns / as records, generated 300 MB bundle', generated.ratio, 0.9]);
    if (!small.applied || !generated.applied) throw new Error('a delta did not apply');

    const plain = created(deltaPath, generated1, generated2, path.join(work, 'plain.delta'));
    const renamed = created(deltaPath, generated1, renamedCopy(generated2, work), path.join(work, 'renamed.delta'));
    console.log(`generated 300 MB bundle, app folder renamed: ${renamed.summary}`);
    console.log(`generated 300 MB bundle: delta ${plain.size} bytes without the rename, ${renamed.size} bytes with it; create ${plain.seconds.toFixed(1)} s and ${renamed.seconds.toFixed(1)} s`);
    ratios.push(['delta with a renamed folder / without, generated 300 MB bundle', renamed.size / plain.size, 1.05]);
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
  for (const [name, ratio, target] of ratios) reportRatio(name, ratio, target);
}

main();
