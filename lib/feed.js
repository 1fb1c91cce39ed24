'use strict';
// The signed update feed: one home for its format, read by the application
// and written by corvantis-release (lib/release/FEED.md describes it). The
// feed is a DSSE envelope whose payload lists the releases; each signature
// is Ed25519 over DSSE's pre-authentication encoding, so that a signature
// can never be moved onto another payload type. Everything read from the
// network is bounded before it is trusted, and nothing in the payload is
// looked at before enough known keys have signed it.
const crypto = require('node:crypto');
const { updateError } = require('./errors.js');

const PAYLOAD_TYPE = 'application/vnd.corvantis.feed+json';
const FORMAT = 1;
const LIMITS = Object.freeze({
  feedBytes: 1048576,
  signatures: 16,
  releases: 256,
  deltas: 64,
  architectures: 4,
  text: 256,
  url: 2048,
  notes: 16384,
  version: 64,
});
const ARCHITECTURES = ['arm64', 'x86_64'];
const DIGEST = /^[0-9a-f]{64}$/;
const VERSION = /^(0|[1-9][0-9]{0,8})(\.(0|[1-9][0-9]{0,8})){0,3}$/;
const KEYID = /^[0-9a-f]{16}$/;
const BASE64 = /^[A-Za-z0-9+/]*={0,2}$/;
const INSTANT = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,3})?Z$/;
const MAXIMUM_SIZE = 8589934592;
const DAY = 86400000;

function malformed(detail) {
  return updateError('ERR_UPDATE_FEED', 'check', undefined, detail);
}

// DSSE's pre-authentication encoding: lengths in decimal bytes.
function preAuthenticationEncoding(payloadType, payload) {
  const type = Buffer.from(payloadType, 'utf8');
  return Buffer.concat([
    Buffer.from(`DSSEv1 ${type.length} `), type, Buffer.from(` ${payload.length} `), payload,
  ]);
}

// A public key is the base64 of its raw 32 bytes; its id is the hex of the
// first 8 bytes of their SHA-256.
function rawPublicKey(text) {
  const raw = typeof text === 'string' && BASE64.test(text.trim()) ? Buffer.from(text.trim(), 'base64') : null;
  if (raw === null || raw.length !== 32) return null;
  return raw;
}

function keyIdOf(raw) {
  return crypto.createHash('sha256').update(raw).digest('hex').slice(0, 16);
}

function publicKeyObject(raw) {
  return crypto.createPublicKey({ key: { kty: 'OKP', crv: 'Ed25519', x: raw.toString('base64url') }, format: 'jwk' });
}

function rawOfPublicKey(keyObject) {
  return Buffer.from(keyObject.export({ format: 'jwk' }).x, 'base64url');
}

function signEnvelope(payloadBytes, privateKeys) {
  const pae = preAuthenticationEncoding(PAYLOAD_TYPE, payloadBytes);
  return {
    payloadType: PAYLOAD_TYPE,
    payload: payloadBytes.toString('base64'),
    signatures: privateKeys.map((key) => ({
      keyid: keyIdOf(rawOfPublicKey(crypto.createPublicKey(key))),
      sig: crypto.sign(null, pae, key).toString('base64'),
    })),
  };
}

function parseJson(bytes, what) {
  try {
    return JSON.parse(Buffer.isBuffer(bytes) ? bytes.toString('utf8') : bytes);
  } catch (error) {
    throw updateError('ERR_UPDATE_FEED', 'check', error, `${what} is not JSON`);
  }
}

function envelopeOf(bytes) {
  if (bytes.length > LIMITS.feedBytes) throw malformed(`the feed is larger than ${LIMITS.feedBytes} bytes`);
  const envelope = parseJson(bytes, 'the feed');
  if (!isObject(envelope) || typeof envelope.payloadType !== 'string' || typeof envelope.payload !== 'string' ||
    !BASE64.test(envelope.payload) || !Array.isArray(envelope.signatures)) {
    throw malformed('the feed is not a signed envelope');
  }
  if (envelope.payloadType !== PAYLOAD_TYPE) throw malformed(`the payload type is ${JSON.stringify(envelope.payloadType.slice(0, 80))}`);
  if (envelope.signatures.length > LIMITS.signatures) throw malformed(`more than ${LIMITS.signatures} signatures`);
  return envelope;
}

// Each trusted key counts once however many signatures name it; a
// signature by a key not in the list counts for nothing.
function countValidSignatures(envelope, trusted) {
  const payload = Buffer.from(envelope.payload, 'base64');
  const pae = preAuthenticationEncoding(envelope.payloadType, payload);
  const signedBy = new Set();
  for (const signature of envelope.signatures) {
    if (!isObject(signature) || typeof signature.keyid !== 'string' || !KEYID.test(signature.keyid) ||
      typeof signature.sig !== 'string' || !BASE64.test(signature.sig) || signature.sig.length > 128) continue;
    const key = trusted.get(signature.keyid);
    if (key === undefined || signedBy.has(signature.keyid)) continue;
    if (crypto.verify(null, pae, key, Buffer.from(signature.sig, 'base64'))) signedBy.add(signature.keyid);
  }
  return { count: signedBy.size, payload };
}

function trustedKeys(publicKeys) {
  const trusted = new Map();
  for (const text of publicKeys) {
    const raw = rawPublicKey(text);
    trusted.set(keyIdOf(raw), publicKeyObject(raw));
  }
  return trusted;
}

// The envelope's payload, once at least threshold trusted keys signed it.
function verifiedPayload(bytes, publicKeys, threshold) {
  const envelope = envelopeOf(bytes);
  const { count, payload } = countValidSignatures(envelope, trustedKeys(publicKeys));
  if (count < threshold) {
    throw updateError('ERR_UPDATE_FEED_SIGNATURE', 'check', undefined,
      `${count} valid signature${count === 1 ? '' : 's'} from the trusted keys, ${threshold} needed`);
  }
  return parsePayload(payload);
}

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function field(where, name, check, what) {
  const value = where.object[name];
  if (!check(value)) throw malformed(`${where.name}.${name} must be ${what}`);
  return value;
}

function boundedText(limit) {
  return (value) => typeof value === 'string' && value.length > 0 && value.length <= limit && !value.includes('\0');
}

const isVersion = (value) => typeof value === 'string' && value.length <= LIMITS.version && VERSION.test(value);
const isDigest = (value) => typeof value === 'string' && DIGEST.test(value);
const isSize = (value) => Number.isSafeInteger(value) && value > 0 && value <= MAXIMUM_SIZE;
const isInstant = (value) => typeof value === 'string' && INSTANT.test(value) && Number.isFinite(Date.parse(value));
const isUrl = boundedText(LIMITS.url);

function boundedArray(where, name, limit, what) {
  const value = where.object[name];
  if (!Array.isArray(value) || value.length > limit) throw malformed(`${where.name}.${name} must be a list of at most ${limit} ${what}`);
  return value;
}

function fileOf(object, name) {
  const where = { object, name };
  return { url: field(where, 'url', isUrl, 'a URL'), sha256: field(where, 'sha256', isDigest, '64 hexadecimal digits'),
    size: field(where, 'size', isSize, `a byte count up to ${MAXIMUM_SIZE}`) };
}

function rolloutOf(where) {
  const rollout = where.object.rollout;
  if (rollout === null || rollout === undefined) return null;
  if (!isObject(rollout)) throw malformed(`${where.name}.rollout must be an object or null`);
  const inner = { object: rollout, name: `${where.name}.rollout` };
  return { start: field(inner, 'start', isInstant, 'an ISO 8601 UTC time'),
    days: field(inner, 'days', (value) => Number.isFinite(value) && value > 0 && value <= 3650, 'a number of days') };
}

function releaseOf(object, index) {
  const name = `releases[${index}]`;
  if (!isObject(object)) throw malformed(`${name} must be an object`);
  const where = { object, name };
  const architectures = boundedArray(where, 'architectures', LIMITS.architectures, 'architectures');
  if (architectures.length === 0 || !architectures.every((value) => ARCHITECTURES.includes(value))) {
    throw malformed(`${name}.architectures must name some of ${ARCHITECTURES.join(', ')}`);
  }
  const release = {
    version: field(where, 'version', isVersion, 'a dotted version'),
    channel: field(where, 'channel', boundedText(LIMITS.text), 'a channel name'),
    architectures,
    critical: field(where, 'critical', (value) => typeof value === 'boolean', 'true or false'),
    rollout: rolloutOf(where),
    minimumVersion: object.minimumVersion == null ? null : field(where, 'minimumVersion', isVersion, 'a dotted version'),
    notes: object.notes == null ? null : field(where, 'notes', boundedText(LIMITS.notes), 'a text'),
    archive: fileOf(field(where, 'archive', isObject, 'an object'), `${name}.archive`),
    deltas: boundedArray(where, 'deltas', LIMITS.deltas, 'deltas').map((delta, at) => {
      if (!isObject(delta)) throw malformed(`${name}.deltas[${at}] must be an object`);
      return { from: field({ object: delta, name: `${name}.deltas[${at}]` }, 'from', isVersion, 'a dotted version'),
        ...fileOf(delta, `${name}.deltas[${at}]`) };
    }),
  };
  return release;
}

// Unknown fields are ignored so that later formats can add some; an
// unknown format number means the meaning of known ones changed.
function parsePayload(bytes) {
  const payload = parseJson(bytes, 'the payload');
  if (!isObject(payload)) throw malformed('the payload must be an object');
  if (payload.format !== FORMAT) throw malformed(`format ${JSON.stringify(payload.format)} is not ${FORMAT}`);
  const where = { object: payload, name: 'payload' };
  return {
    format: FORMAT,
    product: field(where, 'product', boundedText(LIMITS.text), 'a bundle identifier'),
    serial: field(where, 'serial', (value) => Number.isSafeInteger(value) && value >= 1, 'a positive integer'),
    published: field(where, 'published', isInstant, 'an ISO 8601 UTC time'),
    expires: field(where, 'expires', isInstant, 'an ISO 8601 UTC time'),
    releases: boundedArray(where, 'releases', LIMITS.releases, 'releases').map(releaseOf),
  };
}

// Dotted numbers compared part by part; a missing part counts as 0.
function compareVersions(left, right) {
  const a = left.split('.').map(Number);
  const b = right.split('.').map(Number);
  for (let at = 0; at < Math.max(a.length, b.length); at += 1) {
    const difference = (a[at] || 0) - (b[at] || 0);
    if (difference !== 0) return Math.sign(difference);
  }
  return 0;
}

function rolledOutTo(release, bucket, now) {
  if (release.critical || release.rollout === null) return true;
  const elapsed = (now - Date.parse(release.rollout.start)) / (release.rollout.days * DAY);
  return elapsed >= bucket;
}

function offered(release, wanted) {
  return release.channel === wanted.channel && release.architectures.includes(wanted.architecture) &&
    compareVersions(release.version, wanted.installedVersion) > 0 &&
    (release.minimumVersion === null || compareVersions(release.minimumVersion, wanted.installedVersion) <= 0) &&
    rolledOutTo(release, wanted.bucket, wanted.now);
}

// The newest release this installation is offered, or null.
function chooseRelease(payload, wanted) {
  let best = null;
  for (const release of payload.releases) {
    if (offered(release, wanted) && (best === null || compareVersions(release.version, best.version) > 0)) best = release;
  }
  return best;
}

module.exports = {
  PAYLOAD_TYPE, FORMAT, LIMITS, VERSION, preAuthenticationEncoding, rawPublicKey, keyIdOf, rawOfPublicKey,
  signEnvelope, envelopeOf, verifiedPayload, parsePayload, compareVersions, chooseRelease,
};
