'use strict';
// Authenticated deltas that break one rule each: every one must fail with
// the apply line, write nothing outside the staging directory, and leave
// nothing but Corvantis.app inside it. The digest only proves who made a
// delta; a faulty or compromised release tool must still not get past
// these rules.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const {
  APPLY_FAILED, TYPE, METHOD, deltaPath, scratch, writeTree, makeStaging, createDelta, apply, applyArguments,
  parseDelta, serializeDelta, deltaTable, deltaStream, compress, keptDigest, installedFile, entry, writePrivate, noise,
} = require('./fixtures.js');

const APP = 'Corvantis.app';
const NEW_TEXT = 'a new resource\n';

const oldTree = {
  'Contents/Info.plist': '<plist>1</plist>\n',
  'Contents/MacOS/Corvantis': noise(100000, 'code'),
  'Contents/Resources/a.txt': 'alpha\n',
  'Contents/Resources/current': { link: 'a.txt' },
};
const newTree = {
  ...oldTree,
  'Contents/MacOS/Corvantis': Buffer.concat([noise(100000, 'code'), noise(3000, 'more code')]),
  'Contents/Resources/new.txt': NEW_TEXT,
};

// One real delta, parsed: the rows change copies of its entries.
function baseDelta(dir) {
  const oldApp = writeTree(path.join(dir, 'old', APP), oldTree);
  const newApp = writeTree(path.join(dir, 'new', APP), newTree);
  const file = createDelta(oldApp, newApp, path.join(dir, 'base.delta'));
  return { oldApp, parsed: parseDelta(fs.readFileSync(file)) };
}

const find = (entries, relative) => entries.find((e) => e.path === `${APP}/${relative}`);
const clone = (e, fields = {}) => ({ ...e, digest: Buffer.from(e.digest), oldDigest: Buffer.from(e.oldDigest), payload: Buffer.from(e.payload), ...fields });
const added = (entries) => find(entries, 'Contents/Resources/new.txt');
const patched = (entries) => find(entries, 'Contents/MacOS/Corvantis');
// A compressed file that decodes to NEW_TEXT, under another name.
const copyOfAdded = (entries, name) => clone(added(entries), { path: name });
const withEntries = (d, entries, extra = {}) => ({ ...d, entries, ...extra });
const appendEntry = (d, e) => withEntries(d, [...d.entries, e]);
const replaceEntry = (d, relative, change) => withEntries(d, d.entries.map((e) => (e.path === `${APP}/${relative}` ? change(clone(e)) : e)));
const removeEntry = (d, relative) => withEntries(d, d.entries.filter((e) => e.path !== `${APP}/${relative}`));
const flip = (buffer, index) => { const copy = Buffer.from(buffer); copy[index] ^= 0x55; return copy; };
// The kept digest made right for a row's kept set, so that only the row's
// own change is wrong.
const rekept = (d, oldApp) => ({ ...d, keptDigest: keptDigest(d, oldApp) });
const sha256Of = (bytes) => crypto.createHash('sha256').update(bytes).digest();

// The installed executable taken as it is instead of patched.
const keptInstead = (d, oldApp) => replaceEntry(d, 'Contents/MacOS/Corvantis', (e) => ({
  ...e, method: METHOD.keep, size: BigInt(fs.statSync(path.join(oldApp, 'Contents/MacOS/Corvantis')).size),
  digest: Buffer.alloc(32), oldDigest: Buffer.alloc(32), hashRanges: Buffer.alloc(0), payload: Buffer.alloc(0),
}));

// a.txt's entry again as b.txt, taken from relative in the installed bundle.
const keptFrom = (d, relative) => appendEntry(d, clone(find(d.entries, 'Contents/Resources/a.txt'), {
  path: `${APP}/Contents/Resources/b.txt`, source: `${APP}/${relative}`,
}));
// The same with a source path of any form, the kept digest over a.txt.
const withSource = (d, oldApp, source) => {
  const next = appendEntry(d, clone(find(d.entries, 'Contents/Resources/a.txt'), { path: `${APP}/Contents/Resources/b.txt`, source }));
  return { ...next, keptDigest: keptDigest(next, oldApp, () => path.join(oldApp, 'Contents/Resources/a.txt')) };
};

// A zstd frame that decoders pass over: magic, length, four bytes.
const SKIPPABLE_FRAME = Buffer.from('502a4d1804000000736b6970', 'hex');

// The two frames, and the forms of one that must be refused. A reader must
// see the frame end, not only the bytes it expected.
const frames = [
  { name: 'table', field: 'compressedTable', bytes: (d) => deltaTable(d.entries) },
  { name: 'stream', field: 'compressedStream', bytes: (d) => deltaStream(d.entries) },
];
const frameForms = [
  { what: 'not compressed', form: (bytes) => bytes },
  { what: 'frame cut short by its checksum', form: (bytes) => { const frame = compress(bytes); return frame.subarray(0, frame.length - 4); } },
  { what: 'frame cut short in the middle', form: (bytes) => { const frame = compress(bytes); return frame.subarray(0, frame.length >> 1); } },
  { what: 'frame with a byte changed in the middle', form: (bytes) => { const frame = compress(bytes); return flip(frame, frame.length >> 1); } },
  { what: 'in two frames', form: (bytes) => Buffer.concat([compress(bytes.subarray(0, bytes.length >> 1)), compress(bytes.subarray(bytes.length >> 1))]) },
  { what: 'behind a skippable frame', form: (bytes) => Buffer.concat([SKIPPABLE_FRAME, compress(bytes)]) },
  { what: 'frame with a 16 MiB window', form: (bytes) => compress(bytes, ['--zstd=wlog=24']) },
];

// Digest fields an entry does not use: each must be zero.
const unusedDigests = [
  { kind: 'kept file', relative: 'Contents/Resources/a.txt', field: 'digest' },
  { kind: 'kept file', relative: 'Contents/Resources/a.txt', field: 'oldDigest' },
  { kind: 'compressed file', relative: 'Contents/Resources/new.txt', field: 'oldDigest' },
  { kind: 'directory', relative: 'Contents', field: 'digest' },
  { kind: 'directory', relative: 'Contents', field: 'oldDigest' },
  { kind: 'link', relative: 'Contents/Resources/current', field: 'digest' },
  { kind: 'link', relative: 'Contents/Resources/current', field: 'oldDigest' },
];

// The tree walkers' depth: directories down to 64 levels below the root.
const nested = (levels) => Array.from({ length: levels }, (_, i) => `${APP}${'/d'.repeat(i + 1)}`);
const nestedDirectories = (d, levels) => withEntries(d, [...d.entries, ...nested(levels).map((p) => entry(TYPE.directory, p))]);

// Directories whose paths make the delta's paths add up to exactly total
// bytes: three long parents, then as many names of up to 1023 bytes as it
// takes. Every name is kept while the delta is read, so their sum is
// bounded.
const NAME_BYTES_LIMIT = 8 * 1024 * 1024;
// Entries in after follow the names and count towards the total.
function longNames(d, total, after = []) {
  const chain = [1, 2, 3].map((i) => `${APP}/${[1, 2, 3].slice(0, i).map((k) => String(k).repeat(251)).join('/')}`);
  const parent = chain[chain.length - 1];
  const used = [...d.entries, ...after].map((e) => e.path).concat(chain).reduce((sum, p) => sum + Buffer.byteLength(p, 'latin1'), 0);
  const left = total - used;
  const count = Math.ceil(left / 1023);
  const names = Array.from({ length: count }, (_, i) => {
    const length = Math.floor(left / count) + (i < left % count ? 1 : 0);
    const leaf = String(i).padStart(6, '0');
    return `${parent}/${leaf.padEnd(length - parent.length - 1, 'n')}`;
  });
  return withEntries(d, [...d.entries, ...chain.map((p) => entry(TYPE.directory, p)), ...names.map((p) => entry(TYPE.directory, p)), ...after]);
}

// Long names adding up to total with a kept file's source path: source
// paths count towards the names' bound as the entries' paths do.
function namesWithSource(d, oldApp, total) {
  const source = `${APP}/Contents/Resources/a.txt`;
  const kept = clone(find(d.entries, 'Contents/Resources/a.txt'), { path: `${APP}/Contents/Resources/b.txt`, source });
  return rekept(longNames(d, total - Buffer.byteLength(source), [kept]), oldApp);
}

// The patched executable rebuilt from the extra stream alone, by control
// records of `every` bytes each (the last one shorter): the patcher must
// refuse more records than the file's size allows.
function extraRecords(d, every) {
  const data = newTree['Contents/MacOS/Corvantis'];
  const records = [];
  for (let at = 0; at < data.length; at += every) {
    const record = Buffer.alloc(24);
    record.writeBigUInt64LE(BigInt(Math.min(every, data.length - at)), 16);
    records.push(record);
  }
  const streams = [compress(Buffer.concat(records)), compress(Buffer.alloc(0)), compress(data)];
  const header = Buffer.alloc(24);
  streams.forEach((stream, i) => header.writeBigUInt64LE(BigInt(stream.length), 8 * i));
  return replaceEntry(d, 'Contents/MacOS/Corvantis', (e) => ({ ...e, method: METHOD.patch, hashRanges: Buffer.alloc(0), payload: Buffer.concat([header, ...streams]) }));
}

// mutate(delta, { dir, oldApp }) returns a parsed delta to serialize, or a
// Buffer of raw bytes. dir is where an escape would land; oldApp is the
// installed bundle.
const cases = [
  // Names.
  { name: '".." out of the bundle', mutate: (d) => appendEntry(d, copyOfAdded(d.entries, `${APP}/../escaped`)) },
  { name: '".." deep in the bundle', mutate: (d) => appendEntry(d, copyOfAdded(d.entries, `${APP}/Contents/../../escaped`)) },
  { name: 'absolute name', mutate: (d, { dir }) => appendEntry(d, copyOfAdded(d.entries, path.join(dir, 'escaped'))) },
  { name: 'backslash in a name', mutate: (d) => appendEntry(d, copyOfAdded(d.entries, `${APP}/Contents\\..\\..\\escaped`)) },
  { name: 'colon in a name', mutate: (d) => appendEntry(d, copyOfAdded(d.entries, `${APP}/Contents:escaped`)) },
  { name: 'name outside the bundle', mutate: (d) => appendEntry(d, copyOfAdded(d.entries, 'Other.app/escaped')) },
  { name: 'sibling "Corvantis.appx"', mutate: (d) => appendEntry(d, copyOfAdded(d.entries, 'Corvantis.appx')) },
  { name: 'empty component', mutate: (d) => appendEntry(d, copyOfAdded(d.entries, `${APP}//escaped`)) },
  { name: 'trailing slash', mutate: (d) => appendEntry(d, copyOfAdded(d.entries, `${APP}/Contents/escaped/`)) },
  { name: 'NUL in a name', mutate: (d) => appendEntry(d, copyOfAdded(d.entries, `${APP}/Contents/a\0b`)) },
  { name: 'name of 1024 bytes', mutate: (d) => appendEntry(d, copyOfAdded(d.entries, `${APP}/${'a'.repeat(200)}/${'b'.repeat(809)}`)) },
  { name: 'bundle root not first', mutate: (d) => withEntries(d, [d.entries[1], d.entries[0], ...d.entries.slice(2)]) },
  { name: 'bundle root as a file', mutate: (d, { oldApp }) => rekept(withEntries(d, [copyOfAdded(d.entries, APP)]), oldApp) },
  { name: 'an entry whose directory is not listed', mutate: (d) => appendEntry(d, copyOfAdded(d.entries, `${APP}/Contents/Missing/x`)) },
  // Links.
  { name: 'link target with ".."', mutate: (d) => appendEntry(d, entry(TYPE.link, `${APP}/Contents/up`, { target: '../..' })) },
  { name: 'absolute link target', mutate: (d, { dir }) => appendEntry(d, entry(TYPE.link, `${APP}/Contents/out`, { target: dir })) },
  { name: 'empty link target', mutate: (d) => appendEntry(d, entry(TYPE.link, `${APP}/Contents/empty`, { target: '', size: 0 })) },
  { name: 'link target of 1024 bytes', mutate: (d) => appendEntry(d, entry(TYPE.link, `${APP}/Contents/long`, { target: 'a'.repeat(1024) })) },
  { name: 'dangling link', mutate: (d) => appendEntry(d, entry(TYPE.link, `${APP}/Contents/missing`, { target: 'nothing' })) },
  {
    name: 'loop of links',
    mutate: (d) => withEntries(d, [...d.entries, entry(TYPE.link, `${APP}/Contents/a`, { target: 'b' }), entry(TYPE.link, `${APP}/Contents/b`, { target: 'a' })]),
  },
  {
    name: 'write through a link planted earlier',
    mutate: (d) => withEntries(d, [...d.entries, entry(TYPE.link, `${APP}/Contents/L`, { target: 'Resources' }),
      copyOfAdded(d.entries, `${APP}/Contents/L/through.txt`)]),
  },
  { name: 'a link with a mode', mutate: (d) => replaceEntry(d, 'Contents/Resources/current', (e) => ({ ...e, mode: 0o777 })) },
  // Duplicates and kinds.
  { name: 'same file twice', mutate: (d) => appendEntry(d, clone(added(d.entries))) },
  { name: 'a file over a directory', mutate: (d) => appendEntry(d, copyOfAdded(d.entries, `${APP}/Contents/Resources`)) },
  { name: 'a directory over a file', mutate: (d) => appendEntry(d, entry(TYPE.directory, `${APP}/Contents/Resources/new.txt`)) },
  { name: 'an entry below a file', mutate: (d) => appendEntry(d, copyOfAdded(d.entries, `${APP}/Contents/Resources/new.txt/inner`)) },
  { name: 'a link over a file', mutate: (d) => appendEntry(d, entry(TYPE.link, `${APP}/Contents/Resources/a.txt`, { target: 'new.txt' })) },
  { name: 'unknown entry type', mutate: (d) => appendEntry(d, entry(4, `${APP}/Contents/device`)) },
  // Modes.
  { name: 'set-user-ID file', mutate: (d) => replaceEntry(d, 'Contents/Resources/new.txt', (e) => ({ ...e, mode: 0o4755 })) },
  { name: 'sticky directory', mutate: (d) => appendEntry(d, entry(TYPE.directory, `${APP}/Contents/Shared`, { mode: 0o1777 & ~0o022 })) },
  { name: 'group-writable file', mutate: (d) => replaceEntry(d, 'Contents/Resources/new.txt', (e) => ({ ...e, mode: 0o664 })) },
  { name: 'other-writable directory', mutate: (d) => appendEntry(d, entry(TYPE.directory, `${APP}/Contents/Open`, { mode: 0o757 })) },
  { name: 'directory its owner cannot enter', mutate: (d) => appendEntry(d, entry(TYPE.directory, `${APP}/Contents/Shut`, { mode: 0o600 })) },
  // Bounds of the tree and of the patcher's work.
  { name: 'a directory 65 levels down', mutate: (d) => nestedDirectories(d, 65) },
  { name: 'names of 8 MiB and one byte together', mutate: (d) => longNames(d, NAME_BYTES_LIMIT + 1) },
  { name: 'names of 8 MiB and one byte together, a source path among them', mutate: (d, { oldApp }) => namesWithSource(d, oldApp, NAME_BYTES_LIMIT + 1) },
  { name: 'a patch of a control record for every 63 bytes', mutate: (d) => extraRecords(d, 63) },
  // Counts and sizes.
  { name: 'count of 65537 entries', mutate: (d) => withEntries(d, d.entries, { count: 65537 }) },
  { name: 'count of no entries', mutate: (d) => withEntries(d, d.entries, { count: 0 }) },
  { name: 'more entries announced than present', mutate: (d) => withEntries(d, d.entries, { count: d.entries.length + 1 }) },
  { name: 'bytes after the last payload', mutate: (d) => withEntries(d, d.entries, { trailer: Buffer.from('x') }) },
  { name: 'file size past 8 GiB', mutate: (d) => replaceEntry(d, 'Contents/Resources/new.txt', (e) => ({ ...e, size: 8589934593n })) },
  { name: 'payload length past the end', mutate: (d) => replaceEntry(d, 'Contents/MacOS/Corvantis', (e) => ({ ...e, payloadLength: 1n << 40n })) },
  { name: 'name length past the end of the table', mutate: (d) => withEntries(d, [...d.entries.slice(0, -1), { ...d.entries[d.entries.length - 1], pathLength: 1000 }]) },
  { name: 'seventeen hash ranges', mutate: (d) => replaceEntry(d, 'Contents/MacOS/Corvantis', (e) => ({ ...e, hashRanges: Buffer.alloc(17 * 32) })) },
  {
    name: 'hash slots inside the pages they cover',
    mutate: (d) => replaceEntry(d, 'Contents/MacOS/Corvantis', (e) => {
      const range = Buffer.alloc(32);
      range.writeBigUInt64LE(0n, 0); range.writeBigUInt64LE(0n, 8); range.writeBigUInt64LE(4096n, 16);
      range.writeUInt32LE(1, 24); range[28] = 2; range[29] = 12;
      return { ...e, hashRanges: range };
    }),
  },
  // Header.
  { name: 'version 1', mutate: (d) => ({ ...d, version: 1 }) },
  { name: 'version 2', mutate: (d) => ({ ...d, version: 2 }) },
  { name: 'version 4', mutate: (d) => ({ ...d, version: 4 }) },
  { name: 'not a delta', mutate: () => Buffer.from('PK\x03\x04 a zip archive, perhaps') },
  { name: 'header cut short', mutate: (d) => serializeDelta(d).subarray(0, 40) },
  { name: 'table length past the end of the file', mutate: (d) => ({ ...d, tableLength: 1n << 40n }) },
  { name: 'stream length past the end of the file', mutate: (d) => ({ ...d, streamLength: 1n << 40n }) },
  {
    // Each length is 2^63 too long: a sum taken modulo 2^64 would match
    // the file.
    name: 'table and stream lengths that wrap around 2^64',
    mutate: (d) => {
      const table = compress(deltaTable(d.entries));
      const stream = compress(deltaStream(d.entries));
      return {
        ...d, compressedTable: table, compressedStream: stream,
        tableLength: BigInt(table.length) + (1n << 63n), streamLength: BigInt(stream.length) + (1n << 63n),
      };
    },
  },
  // Frames.
  ...frames.flatMap((frame) => frameForms.map(({ what, form }) => ({
    name: `${frame.name} ${what}`, mutate: (d) => ({ ...d, [frame.field]: form(frame.bytes(d)) }),
  }))),
  // Table.
  { name: 'empty table', mutate: (d) => ({ ...d, compressedTable: Buffer.alloc(0) }) },
  { name: 'table holding a byte after the last entry', mutate: (d) => ({ ...d, rawTable: Buffer.concat([deltaTable(d.entries), Buffer.from([0])]) }) },
  { name: 'table holding fewer bytes than the records announce', mutate: (d) => ({ ...d, rawTable: deltaTable(d.entries).subarray(0, -5) }) },
  // Records.
  { name: 'reserved byte set', mutate: (d) => replaceEntry(d, 'Contents/Resources/new.txt', (e) => ({ ...e, reserved: 1 })) },
  { name: 'unknown method', mutate: (d) => replaceEntry(d, 'Contents/Resources/new.txt', (e) => ({ ...e, method: 9 })) },
  { name: 'kept file with a payload', mutate: (d) => replaceEntry(d, 'Contents/Resources/a.txt', (e) => ({ ...e, payload: Buffer.from('x') })) },
  { name: 'compressed file with a payload', mutate: (d) => replaceEntry(d, 'Contents/Resources/new.txt', (e) => ({ ...e, payload: Buffer.from('x') })) },
  { name: 'directory with a payload', mutate: (d) => replaceEntry(d, 'Contents', (e) => ({ ...e, payload: Buffer.from('x') })) },
  ...unusedDigests.map(({ kind, relative, field }) => ({
    name: `${kind} with a non-zero ${field === 'digest' ? 'digest' : 'old digest'}`,
    mutate: (d) => replaceEntry(d, relative, (e) => { const digest = Buffer.alloc(32); digest[31] = 1; return { ...e, [field]: digest }; }),
  })),
  { name: 'prefix method for a file over 16 MiB', mutate: (d) => replaceEntry(d, 'Contents/Resources/new.txt', (e) => ({ ...e, method: METHOD.prefix, size: 16n * 1024n * 1024n + 1n })) },
  // Stream.
  { name: 'stream holding a byte more than the compressed files take', mutate: (d) => ({ ...d, rawStream: Buffer.concat([deltaStream(d.entries), Buffer.from('x')]) }) },
  { name: 'stream present when no file is compressed', mutate: (d) => ({ ...removeEntry(d, 'Contents/Resources/new.txt'), rawStream: Buffer.from(NEW_TEXT) }) },
  { name: 'empty stream frame when no file is compressed', mutate: (d) => ({ ...removeEntry(d, 'Contents/Resources/new.txt'), compressedStream: compress(Buffer.alloc(0)) }) },
  {
    name: 'empty stream frame when the compressed file is empty',
    mutate: (d) => ({
      ...replaceEntry(d, 'Contents/Resources/new.txt', (e) => ({ ...e, content: Buffer.alloc(0), size: 0n, digest: sha256Of(Buffer.alloc(0)) })),
      compressedStream: compress(Buffer.alloc(0)),
    }),
  },
  // Contents and payloads.
  { name: 'truncated content of a compressed file', mutate: (d) => replaceEntry(d, 'Contents/Resources/new.txt', (e) => ({ ...e, content: e.content.subarray(0, e.content.length - 3) })) },
  { name: 'tampered content of a compressed file', mutate: (d) => replaceEntry(d, 'Contents/Resources/new.txt', (e) => ({ ...e, content: flip(e.content, e.content.length - 6) })) },
  { name: 'compressed file longer than its content', mutate: (d) => replaceEntry(d, 'Contents/Resources/new.txt', (e) => ({ ...e, size: e.size + 1n })) },
  { name: 'truncated patch', mutate: (d) => replaceEntry(d, 'Contents/MacOS/Corvantis', (e) => ({ ...e, payload: e.payload.subarray(0, e.payload.length - 3) })) },
  { name: 'tampered patch', mutate: (d) => replaceEntry(d, 'Contents/MacOS/Corvantis', (e) => ({ ...e, payload: flip(e.payload, e.payload.length >> 1) })) },
  { name: 'patch streams that do not add up', mutate: (d) => replaceEntry(d, 'Contents/MacOS/Corvantis', (e) => {
    const payload = Buffer.from(e.payload);
    payload.writeBigUInt64LE(payload.readBigUInt64LE(0) + 1n, 0);
    return { ...e, payload };
  }) },
  // Digests.
  { name: 'wrong digest of a new file', mutate: (d) => replaceEntry(d, 'Contents/Resources/new.txt', (e) => ({ ...e, digest: flip(e.digest, 0) })) },
  { name: 'wrong digest of a patched file', mutate: (d) => replaceEntry(d, 'Contents/MacOS/Corvantis', (e) => ({ ...e, digest: flip(e.digest, 5) })) },
  { name: 'wrong digest expected of the installed file', mutate: (d) => replaceEntry(d, 'Contents/MacOS/Corvantis', (e) => ({ ...e, oldDigest: flip(e.oldDigest, 5) })) },
  { name: 'wrong kept digest', mutate: (d) => ({ ...d, keptDigest: flip(d.keptDigest, 31) }) },
  { name: 'kept digest of no kept file', mutate: (d) => ({ ...d, keptDigest: sha256Of(Buffer.alloc(0)) }) },
  // The same kept files, hashed without their paths or in another order.
  {
    name: 'kept digest over the installed files alone',
    mutate: (d, { oldApp }) => {
      const kept = d.entries.filter((e) => e.method === METHOD.keep);
      const files = kept.map((e) => sha256Of(fs.readFileSync(installedFile(oldApp, e.path))));
      return { ...d, keptDigest: sha256Of(Buffer.concat(files)) };
    },
  },
  {
    name: 'kept digest over the kept files in reverse order',
    mutate: (d, { oldApp }) => ({ ...d, keptDigest: keptDigest({ entries: [...d.entries].reverse() }, oldApp) }),
  },
  // The kept set changed while the digest stayed.
  { name: 'a kept file dropped from the delta', mutate: (d) => removeEntry(d, 'Contents/Info.plist') },
  { name: 'a patched file kept instead', mutate: (d, { oldApp }) => keptInstead(d, oldApp) },
  // Files taken from another path of the installed bundle: only a regular
  // file reached without a link, and the kept digest names the path.
  { name: 'a kept file taken from a link to a file', mutate: (d, { oldApp }) => rekept(keptFrom(d, 'Contents/Resources/current'), oldApp) },
  {
    name: 'a kept file taken from a directory',
    mutate: (d, { oldApp }) => {
      const next = keptFrom(d, 'Contents/Resources');
      return { ...next, keptDigest: keptDigest(next, oldApp, (p, source) => installedFile(oldApp, source.endsWith('Resources') ? `${APP}/Contents/Resources/a.txt` : source)) };
    },
  },
  { name: 'a patched file taken from a directory', mutate: (d) => replaceEntry(d, 'Contents/MacOS/Corvantis', (e) => ({ ...e, source: `${APP}/Contents/MacOS` })) },
  { name: 'a kept file taken from a path with ".."', mutate: (d, { oldApp }) => withSource(d, oldApp, `${APP}/Contents/../Contents/Resources/a.txt`) },
  {
    name: 'a kept file from another path, with a kept digest that does not name it',
    mutate: (d, { oldApp }) => {
      const next = keptFrom(d, 'Contents/Resources/a.txt');
      const unnamed = { entries: next.entries.map((e) => ({ ...e, source: '' })) };
      const fileOf = (p) => installedFile(oldApp, p === `${APP}/Contents/Resources/b.txt` ? `${APP}/Contents/Resources/a.txt` : p);
      return { ...next, keptDigest: keptDigest(unnamed, oldApp, fileOf) };
    },
  },
  // Kept files that the installed bundle does not match.
  { name: 'kept file of another size', mutate: (d) => replaceEntry(d, 'Contents/Resources/a.txt', (e) => ({ ...e, size: e.size + 1n })) },
  {
    // The digest is the one the file would give with a.txt's bytes, so
    // only its absence is wrong.
    name: 'kept file that the installed bundle lacks',
    mutate: (d, { oldApp }) => {
      const absent = `${APP}/Contents/Resources/absent.txt`;
      const next = appendEntry(d, clone(find(d.entries, 'Contents/Resources/a.txt'), { path: absent }));
      const fileOf = (entryPath) => installedFile(oldApp, entryPath === absent ? `${APP}/Contents/Resources/a.txt` : entryPath);
      return { ...next, keptDigest: keptDigest(next, oldApp, fileOf) };
    },
  },
];

// Rows below made right: these apply, so the rows fail for their own
// change and not for a kept digest that create never wrote.
const controls = [
  { name: 'the delta as parsed', mutate: (d) => d },
  { name: 'a patched file kept instead, with the digest of that kept set', mutate: (d, { oldApp }) => rekept(keptInstead(d, oldApp), oldApp) },
  { name: 'a kept file dropped, with the digest of that kept set', mutate: (d, { oldApp }) => rekept(removeEntry(d, 'Contents/Info.plist'), oldApp) },
  { name: 'a kept file taken from another path, with the digest naming it', mutate: (d, { oldApp }) => rekept(keptFrom(d, 'Contents/Resources/a.txt'), oldApp) },
  { name: 'a directory 64 levels down and a file in it', mutate: (d) => appendEntry(nestedDirectories(d, 64), copyOfAdded(d.entries, `${nested(64)[63]}/f`)) },
  { name: 'names of 8 MiB together', mutate: (d) => longNames(d, NAME_BYTES_LIMIT) },
  { name: 'names of 8 MiB together, a source path among them', mutate: (d, { oldApp }) => namesWithSource(d, oldApp, NAME_BYTES_LIMIT) },
  { name: 'a patch of a control record for every 64 bytes', mutate: (d) => extraRecords(d, 64) },
  {
    name: 'frames without their content size, with an 8 MiB window',
    mutate: (d) => ({ ...d, compressedTable: compress(deltaTable(d.entries), []), compressedStream: compress(deltaStream(d.entries), []) }),
  },
];

// Everything below dir that is not below the staging directory, and the
// staging directory's own listing.
function outside(dir) {
  return fs.readdirSync(dir).sort();
}

test('hostile deltas fail with the apply line and write nothing outside the bundle', async (t) => {
  const dir = scratch(t);
  const { oldApp, parsed } = baseDelta(dir);
  assert.equal(patched(parsed.entries).method === METHOD.patch || patched(parsed.entries).method === METHOD.prefix, true);
  assert.equal(added(parsed.entries).method, METHOD.compressed);
  assert.equal(added(parsed.entries).content.toString(), NEW_TEXT);
  // The digest the rows recompute is the one create wrote, over the two
  // kept files.
  assert.equal(parsed.entries.filter((e) => e.method === METHOD.keep).length, 2);
  assert.deepEqual(keptDigest(parsed, oldApp), parsed.keptDigest);

  for (const c of controls) {
    await t.test(`applies: ${c.name}`, (t) => {
      const work = scratch(t);
      const delta = writePrivate(path.join(work, 'update.delta'), serializeDelta(c.mutate(parsed, { dir: work, oldApp })));
      const result = apply(oldApp, delta, makeStaging(work));
      assert.equal(result.stderr, '');
      assert.equal(result.status, 0);
    });
  }

  for (const c of cases) {
    await t.test(c.name, (t) => {
      const work = scratch(t);
      const mutated = c.mutate(parsed, { dir: work, oldApp });
      const bytes = Buffer.isBuffer(mutated) ? mutated : serializeDelta(mutated);
      const delta = writePrivate(path.join(work, 'update.delta'), bytes);
      const staging = makeStaging(work);
      const result = apply(oldApp, delta, staging);
      assert.equal(result.status, 1);
      assert.equal(result.stderr, APPLY_FAILED);
      assert.deepEqual(outside(work), ['staging', 'update.delta']);
      assert.ok(fs.readdirSync(staging).every((name) => name === APP), fs.readdirSync(staging).join());
      assert.equal(fs.existsSync(path.join(staging, 'escaped')), false);
    });
  }
});

// The memory the README promises for apply, whatever the delta says.
const APPLY_MEMORY_BOUND_KIB = 60 * 1024;
// Every decoder at its largest: frames of 8 MiB windows that name no
// content size and carry more than a window's bytes.
const WIDE = ['-3', '--zstd=wlog=23'];
const ZEROS_OLD = 24 << 20;
const PATCH_RECORDS = 360000;

// Apply under GNU time: its status and stderr, and its peak resident set.
function applyMeasured(installed, delta, staging) {
  const result = spawnSync('/usr/bin/time', ['-q', '-f', 'peak resident set %M KiB', deltaPath, ...applyArguments(installed, delta, staging)],
    { encoding: 'utf8', timeout: 120000 });
  const measured = /(?:^|\n)peak resident set (\d+) KiB\n$/.exec(result.stderr);
  assert.ok(measured, result.stderr);
  return { status: result.status, stderr: result.stderr.slice(0, measured.index + (measured[0][0] === '\n')), peakKib: Number(measured[1]) };
}

// A delta at the largest that apply holds at once: the names, the table
// and stream decoders and the three patch decoders all full. The patch
// makes a file of zeros from the installed zeros, by records of 64 bytes
// added and 32 taken from the extra stream. A patch with moved references
// holds a piece of its map for each record instead of a full control
// window, its code range all of the installed zeros.
const MOVED_RECORDS = 262144;
const MOVED_CONTROL = ['-3', '--zstd=wlog=20'];

function widestDelta(d, oldApp, names, { moved = false, records = PATCH_RECORDS } = {}) {
  const zeros = `${APP}/Contents/Resources/zeros`;
  const control = Buffer.alloc(24 * records);
  for (let i = 0; i < records; i++) { control.writeBigUInt64LE(64n, 24 * i + 8); control.writeBigUInt64LE(32n, 24 * i + 16); }
  const streams = [control, Buffer.alloc(64 * records), Buffer.alloc(32 * records)].map((b, i) => compress(b, moved && i === 0 ? MOVED_CONTROL : WIDE));
  const header = Buffer.alloc(moved ? 72 : 24);
  streams.forEach((stream, i) => header.writeBigUInt64LE(BigInt(stream.length), 8 * i));
  if (moved) { header.writeUInt32LE(1, 24); header.writeBigUInt64LE(BigInt(ZEROS_OLD), 40); header.writeUInt32LE(1, 48); }
  const newZeros = Buffer.alloc(96 * records);
  const streamed = entry(TYPE.file, `${APP}/Contents/Resources/stream.bin`, { method: METHOD.compressed, mode: 0o644, content: Buffer.alloc(9 << 20), digest: sha256Of(Buffer.alloc(9 << 20)) });
  const patchedZeros = entry(TYPE.file, zeros, {
    method: moved ? METHOD.patchMoved : METHOD.patch, mode: 0o644, size: BigInt(newZeros.length), payload: Buffer.concat([header, ...streams]),
    digest: sha256Of(newZeros), oldDigest: sha256Of(Buffer.alloc(ZEROS_OLD)),
  });
  const widest = rekept(names(removeEntry(d, 'Contents/Resources/zeros'), [streamed, patchedZeros]), oldApp);
  const table = deltaTable(widest.entries);
  return { ...widest, compressedTable: compress(table, WIDE), compressedStream: compress(deltaStream(widest.entries), WIDE) };
}

test('apply stays under its memory bound whatever the delta names and however wide its frames', async (t) => {
  const sanitized = process.env.CORVANTIS_SANITIZE === '1';
  const dir = scratch(t);
  const oldApp = writeTree(path.join(dir, 'old', APP), { ...oldTree, 'Contents/Resources/zeros': Buffer.alloc(ZEROS_OLD) });
  const newApp = writeTree(path.join(dir, 'new', APP), { ...newTree, 'Contents/Resources/zeros': Buffer.alloc(ZEROS_OLD) });
  const parsed = parseDelta(fs.readFileSync(createDelta(oldApp, newApp, path.join(dir, 'base.delta'))));
  const rows = [
    { name: 'names of 8 MiB together', names: (d, after) => longNames(d, NAME_BYTES_LIMIT, after), status: 0 },
    // Names of 1023 bytes, nearly as many as a delta may hold entries.
    { name: 'names of 64 MiB together', names: (d, after) => longNames(d, 65500 * 1023, after), status: 1 },
    {
      name: 'names of 8 MiB and a patch with moved references of its most records',
      names: (d, after) => longNames(d, NAME_BYTES_LIMIT, after), shape: { moved: true, records: MOVED_RECORDS }, status: 0,
    },
    {
      name: 'a patch with moved references of one record more',
      names: (d, after) => withEntries(d, [...d.entries, ...after]), shape: { moved: true, records: MOVED_RECORDS + 1 }, status: 1,
    },
  ];
  for (const row of rows) {
    await t.test(row.name, { skip: sanitized && 'the sanitizer runtime has memory of its own' }, (t) => {
      const work = scratch(t);
      const delta = writePrivate(path.join(work, 'update.delta'), serializeDelta(widestDelta(parsed, oldApp, row.names, row.shape)));
      const result = applyMeasured(oldApp, delta, makeStaging(work));
      t.diagnostic(`peak resident set ${result.peakKib} KiB`);
      assert.equal(result.status, row.status, result.stderr);
      assert.equal(result.stderr, row.status === 0 ? '' : APPLY_FAILED);
      assert.ok(result.peakKib > 0 && result.peakKib <= APPLY_MEMORY_BOUND_KIB, `peak ${result.peakKib} KiB`);
    });
  }
});
