'use strict';
// updateFromFeed against a server that misbehaves the ways a compromised
// mirror or network can: each row ends with a coded refusal and nothing
// staged, or with 2.0.0 staged from the right bytes. A row names the rule
// that must fire (its detail), so that a row whose check is missing fails
// even where a later check would still refuse.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const { updateFromFeed, checkForUpdate } = require('../update-from-feed.js');
const { sandbox } = require('./fixtures.js');
const feed = require('../feed.js');
const layout = require('../../demo/layout.js');
const { makeCertificates, startServer } = require('./feed-servers.js');
const { published, signedFeed } = require('./feed-release.js');
const { makeScratch, removeScratch } = require('../../scripts/lib/scratch.js');

// Short enough for the trickle row to stall well before it would finish,
// long enough for a loaded machine to answer in time.
const STALL_TIMEOUT = 3000;
// Far more than the feed's limit and the loopback socket buffers hold.
const ENDLESS_BYTES = 64 * 1048576;
const DAY = 86400000;

// How the fault server sends a file of the publish folder.
const SEND = {
  plain(request, response, body, etag) {
    const range = /^bytes=(\d+)-$/.exec(request.headers.range || '');
    if (range && request.headers['if-range'] === etag && Number(range[1]) < body.length) {
      const start = Number(range[1]);
      response.writeHead(206, { etag, 'content-length': body.length - start,
        'content-range': `bytes ${start}-${body.length - 1}/${body.length}` });
      response.end(body.subarray(start));
      return;
    }
    response.writeHead(200, { etag, 'content-length': body.length });
    response.end(body);
  },
  // The first connection ends halfway through the body.
  drop(request, response, body, etag, hit) {
    if (hit > 1) return SEND.plain(request, response, body, etag);
    response.writeHead(200, { etag, 'content-length': body.length });
    response.write(body.subarray(0, body.length >> 1), () => response.socket.destroy());
  },
  // Drops the first connection, then answers every range with the whole body.
  ignoreRange(request, response, body, etag, hit) {
    if (hit === 1) return SEND.drop(request, response, body, etag, hit);
    response.writeHead(200, { etag, 'content-length': body.length });
    response.end(body);
  },
  // The body, then more, without a length to warn of it.
  longer(request, response, body, etag) {
    response.writeHead(200, { etag });
    response.write(body);
    response.end(Buffer.alloc(65536, 0x41));
  },
  // A few bytes at a time, each well within the stall timeout.
  trickle(request, response, body, etag) {
    SEND.paced(request, response, body, etag, 10);
  },
  // Fast enough to pass the stall rule, slow enough to take a while.
  steady(request, response, body, etag) {
    SEND.paced(request, response, body, etag, Math.ceil(body.length / 24));
  },
  paced(request, response, body, etag, step) {
    response.writeHead(200, { etag, 'content-length': body.length });
    let sent = 0;
    const timer = setInterval(() => {
      if (response.destroyed) return clearInterval(timer);
      response.write(body.subarray(sent, sent + step));
      sent += step;
      if (sent >= body.length) {
        clearInterval(timer);
        response.end();
      }
    }, 25);
  },
};

const ROWS = [
  { name: 'a connection dropped mid-body is resumed with a range', send: 'drop', staged: 'applied',
    check: (route) => assert.ok(route.requests.some((r) => r.range && r.ifRange), 'no range request followed the drop') },
  { name: 'a server that ignores the range has the file started over', send: 'ignoreRange', staged: 'applied' },
  { name: 'a slow download reports its bytes while they arrive', send: 'steady', staged: 'applied',
    check: (route) => {
      const between = route.progress.filter((event) => event.bytes > 0 && event.bytes < event.total);
      assert.ok(between.length >= 2, `${between.length} progress reports between the first byte and the last`);
    } },
  { name: 'a body longer than declared', send: 'longer', code: 'ERR_UPDATE_DOWNLOAD', detail: /sent more than/ },
  { name: 'a trickle under the stall timeout', send: 'trickle', code: 'ERR_UPDATE_DOWNLOAD', detail: /stalled/ },
  { name: 'a redirect from https to http', redirectToHttp: true, code: 'ERR_UPDATE_DOWNLOAD', detail: /from https to http/ },
  { name: 'an older validly signed feed after a newer one', code: 'ERR_UPDATE_FEED_ROLLBACK',
    before: () => signedFeed((payload) => ({ ...payload, serial: payload.serial + 5 })) },
  { name: 'the same serial with other contents', code: 'ERR_UPDATE_FEED_ROLLBACK',
    before: () => signedFeed((payload) => ({ ...payload, releases: payload.releases.slice(0, 1) })) },
  { name: 'an expired feed', code: 'ERR_UPDATE_FEED_EXPIRED',
    feed: () => signedFeed((payload) => ({ ...payload, expires: new Date(Date.now() - DAY).toISOString() })) },
  { name: 'a feed signed by an unknown key', code: 'ERR_UPDATE_FEED_SIGNATURE',
    feed: () => signedFeed(undefined, [crypto.generateKeyPairSync('ed25519').privateKey]) },
  { name: 'an edited payload under the original signature', code: 'ERR_UPDATE_FEED_SIGNATURE', feed: editedPayload },
  { name: 'one valid signature when two are required', code: 'ERR_UPDATE_FEED_SIGNATURE', threshold: 2 },
  { name: 'the same key signing twice counts once', code: 'ERR_UPDATE_FEED_SIGNATURE', threshold: 2,
    feed: () => signedFeed(undefined, [published().privateKey, published().privateKey]) },
  { name: 'a feed of 2 MiB', code: 'ERR_UPDATE_FEED', detail: /larger than/, feed: () => padded(2 * 1048576) },
  { name: 'an endless feed is cut off at the limit', code: 'ERR_UPDATE_FEED', detail: /larger than/, endless: true,
    check: (route) => assert.ok(route.sent < ENDLESS_BYTES / 4, `${route.sent} bytes were taken from an endless feed`) },
  { name: 'an unknown format', code: 'ERR_UPDATE_FEED', detail: /format/,
    feed: () => signedFeed((payload) => ({ ...payload, format: 2 })) },
  { name: 'a digest the files do not have', code: 'ERR_UPDATE_DOWNLOAD', detail: /SHA-256/,
    feed: () => signedFeed(withNewest((release) => {
      release.deltas[0].sha256 = 'a'.repeat(64);
    })) },
  { name: 'a newer release of another channel is not offered', nothing: true,
    feed: () => signedFeed(withNewest((release) => { release.channel = 'beta'; })) },
  { name: 'a newer release of another architecture is not offered', nothing: true,
    feed: () => signedFeed(withNewest((release) => { release.architectures = ['arm64']; })) },
  { name: 'a release above the installed version\'s minimum is not offered', nothing: true,
    feed: () => signedFeed(withNewest((release) => { release.minimumVersion = '1.5'; })) },
  { name: 'a rollout that has not reached this installation', nothing: true, bucket: 0.9,
    feed: () => signedFeed(withNewest((release) => { release.rollout = { start: new Date().toISOString(), days: 10 }; })) },
  { name: 'a critical release skips the rollout', staged: 'applied', bucket: 0.9,
    feed: () => signedFeed(withNewest((release) => {
      release.rollout = { start: new Date().toISOString(), days: 10 };
      release.critical = true;
    })) },
];

function withNewest(change) {
  return (payload) => {
    change(payload.releases.at(-1));
    return payload;
  };
}

function editedPayload() {
  const envelope = JSON.parse(signedFeed().toString());
  const payload = JSON.parse(Buffer.from(envelope.payload, 'base64'));
  payload.expires = new Date(Date.now() + 3650 * DAY).toISOString().replace(/\.\d+Z$/, 'Z');
  envelope.payload = Buffer.from(JSON.stringify(payload)).toString('base64');
  return Buffer.from(JSON.stringify(envelope));
}

// A valid feed followed by whitespace: still valid JSON, signature intact.
function padded(size) {
  const bytes = signedFeed();
  return Buffer.concat([bytes, Buffer.alloc(size - bytes.length, 0x20)]);
}

// Spaces without a length, as fast as the client takes them, until it
// stops taking them or ENDLESS_BYTES were sent.
function sendEndless(route, response) {
  const chunk = Buffer.alloc(65536, 0x20);
  route.sent = 0;
  response.writeHead(200, { 'content-type': 'application/json' });
  const more = () => {
    while (route.sent < ENDLESS_BYTES && !response.destroyed) {
      route.sent += chunk.length;
      if (!response.write(chunk)) return response.once('drain', more);
    }
    return response.end();
  };
  response.on('error', () => {});
  more();
}

let certificates = null;
let server = null;
let plainServer = null;
const routes = new Map();
const certificateDir = makeScratch('corvantis-feed-certificates-');

function handle(request, response, secure) {
  const [, id, name] = /^\/(r\d+)\/(.*)$/.exec(request.url) || [];
  const route = routes.get(id);
  if (route === undefined) {
    response.writeHead(404).end();
    return;
  }
  route.requests.push({ name, range: request.headers.range, ifRange: request.headers['if-range'], secure });
  if (name === 'feed.json' && route.endless) {
    sendEndless(route, response);
    return;
  }
  if (name === 'feed.json') {
    response.writeHead(200, { 'content-type': 'application/json' });
    response.end(route.feedBytes());
    return;
  }
  if (route.redirectToHttp && secure) {
    response.writeHead(302, { location: `${plainServer.url}${id}/${name}` }).end();
    return;
  }
  const file = path.join(published().out, ...name.split('/'));
  if (!fs.existsSync(file)) {
    response.writeHead(404).end();
    return;
  }
  const body = fs.readFileSync(file);
  const etag = `"${crypto.createHash('sha256').update(body).digest('hex').slice(0, 16)}"`;
  const hit = route.requests.filter((r) => r.name === name).length;
  SEND[route.send || 'plain'](request, response, body, etag, hit);
}

test.before(async () => {
  published();
  certificates = makeCertificates(certificateDir);
  server = await startServer((request, response) => handle(request, response, true), certificates);
  plainServer = await startServer((request, response) => handle(request, response, false));
});

test.after(async () => {
  await server?.stop();
  await plainServer?.stop();
  removeScratch(certificateDir);
});

// A second trusted key, which signs nothing, for the rows that need two.
const SECOND_KEY = feed.rawOfPublicKey(crypto.generateKeyPairSync('ed25519').publicKey).toString('base64');

function feedOptions(box, row) {
  const release = published();
  return {
    feedUrl: `${server.url}${row.id}/feed.json`, threshold: row.threshold ?? 1,
    publicKeys: row.threshold === 2 ? [release.publicKey, SECOND_KEY] : [release.publicKey],
    stateDirectory: path.join(box.dir, 'State'), downloadDirectory: path.join(box.dir, 'Feed-downloads'),
    installedVersion: release.bundles.v1.version, architecture: release.bundles.architecture, ca: certificates.ca,
    bundlePath: box.where.installed, stagingPath: box.where.staging, requirement: release.bundles.requirement,
  };
}

function stagedVersion(box) {
  return fs.existsSync(box.where.stagedApp) ? layout.installedVersion(box.where.stagedApp) : null;
}

function leftDownloads(options) {
  return fs.existsSync(options.downloadDirectory) ? fs.readdirSync(options.downloadDirectory) : [];
}

function setBucket(options, bucket) {
  fs.mkdirSync(options.stateDirectory, { mode: 0o700 });
  fs.writeFileSync(path.join(options.stateDirectory, 'feed-state.json'),
    JSON.stringify({ serial: 0, digest: null, expires: null, bucket }), { mode: 0o600 });
}

let nextId = 0;

for (const row of ROWS) {
  test(row.name, async (t) => {
    const box = sandbox(t);
    const route = { ...row, id: `r${nextId += 1}`, requests: [] };
    routes.set(route.id, route);
    const options = feedOptions(box, route);
    if (row.bucket !== undefined) setBucket(options, row.bucket);
    if (row.before) {
      route.feedBytes = row.before;
      await checkForUpdate(options, { stallTimeout: STALL_TIMEOUT });
    }
    route.feedBytes = row.feed ?? (() => fs.readFileSync(path.join(published().out, 'feed.json')));
    route.progress = [];
    const outcome = updateFromFeed(options, { stallTimeout: STALL_TIMEOUT, onProgress: (event) => route.progress.push(event) });
    if (row.code) {
      const error = await outcome.then(() => null, (caught) => caught);
      assert.ok(error !== null, 'the update went through');
      assert.equal(error.code, row.code, error.message);
      if (row.detail) assert.match(error.message, row.detail);
      assert.equal(stagedVersion(box), null, 'something was staged');
    } else if (row.nothing) {
      assert.equal(await outcome, null);
      assert.equal(stagedVersion(box), null, 'something was staged');
    } else {
      const result = await outcome;
      assert.deepEqual({ version: result.version, delta: result.delta }, { version: '2.0.0', delta: row.staged });
      assert.equal(stagedVersion(box), '2.0.0');
    }
    assert.deepEqual(leftDownloads(options), [], 'a download was left behind');
    if (row.check) row.check(route);
  });
}
