'use strict';
// HTTP for the feed and its files, through Node's own http and https with
// certificates always checked (ca adds trusted certificates, it never
// removes checking). What a hostile mirror or network could do is bounded:
// a feed larger than its limit, a file longer than declared, a transfer
// slower than the stall rule allows, endless or downgrading redirects. A
// dropped connection is resumed with Range and If-Range on the validator
// the server gave; a server that ignores the range starts the file over.
const fs = require('node:fs');
const path = require('node:path');
const http = require('node:http');
const https = require('node:https');
const tls = require('node:tls');
const crypto = require('node:crypto');
const native = require('./native.js');
const { updateError, abortError, UpdateError } = require('./errors.js');

const MAXIMUM_REDIRECTS = 5;
const REDIRECTS = new Set([301, 302, 303, 307, 308]);
// At least STALL_BYTES must arrive in every stall window (or the rest of
// the file, when less is left): a trickle is a stall too.
const STALL_TIMEOUT = 30000;
const STALL_BYTES = 16384;
const PROGRESS_INTERVAL = 200;
const MAXIMUM_CONNECTIONS = 8;
const HIGH_WATER_MARK = 1048576;
// TLS hands over its records one by one (16 KiB at most); writing and
// hashing them in batches costs one system call and one queued hash per
// batch instead of one per record. (A worker thread fed by messages
// measured twice as slow as writing on the main thread, and hashing there
// cost as much in copies and messages as it saved; the thread pool's
// writes and the add-on's hash take the buffers as they are.)
const WRITE_BATCH = 1048576;
// The event loop sees a finished write or hash only between bursts of
// socket reads, some milliseconds apart; with fewer batches in flight the
// transfer paused for nearly every batch.
const BATCHES_IN_FLIGHT = 16;

function downloadError(detail, cause) {
  return updateError('ERR_UPDATE_DOWNLOAD', 'download', cause, detail);
}

function aborted(signal) {
  return abortError('download', signal);
}

function trustedCertificates(ca) {
  if (ca === undefined || ca === null) return undefined;
  return [...tls.rootCertificates, ...(Array.isArray(ca) ? ca : [ca])];
}

// The transport of one call: trusted certificates, abort signal, stall rule.
function transport(options = {}) {
  return {
    ca: trustedCertificates(options.ca),
    signal: options.signal,
    stallTimeout: options.stallTimeout ?? STALL_TIMEOUT,
    stallBytes: options.stallBytes ?? STALL_BYTES,
  };
}

function requestOnce(url, link, headers) {
  const module = url.protocol === 'https:' ? https : http;
  return new Promise((resolve, reject) => {
    const request = module.get(url, {
      headers: { 'accept-encoding': 'identity', ...headers }, ca: link.ca, signal: link.signal,
      highWaterMark: HIGH_WATER_MARK, timeout: link.stallTimeout,
    });
    request.once('response', resolve);
    request.once('timeout', () => request.destroy(downloadError(`${url.host} did not answer in time`)));
    request.once('error', reject);
  });
}

function discard(response) {
  response.resume();
  response.on('error', () => {});
}

// Follows a bounded number of redirects, never from https to plain http.
async function openUrl(url, link, headers = {}) {
  let current = new URL(url);
  for (let hop = 0; ; hop += 1) {
    if (current.protocol !== 'https:' && current.protocol !== 'http:') throw downloadError(`${current.protocol} is not http or https`);
    let response;
    try {
      response = await requestOnce(current, link, headers);
    } catch (error) {
      if (link.signal?.aborted) throw aborted(link.signal);
      if (error instanceof UpdateError) throw error;
      throw downloadError(`${current.origin}: ${error.message}`, error);
    }
    if (!REDIRECTS.has(response.statusCode) || response.headers.location === undefined) return { response, url: current };
    discard(response);
    const next = new URL(response.headers.location, current);
    if (hop >= MAXIMUM_REDIRECTS) throw downloadError(`more than ${MAXIMUM_REDIRECTS} redirects from ${url}`);
    if (current.protocol === 'https:' && next.protocol !== 'https:') throw downloadError(`a redirect from https to ${next.protocol} (${next.origin}) is refused`);
    current = next;
  }
}

// Reads a response through onChunk; settles 'complete' or 'dropped', or
// rejects with a refusal (onChunk's, a stall, an abort).
function pump(response, link, onChunk, remaining) {
  return new Promise((resolve, reject) => {
    let windowBytes = 0;
    let refused = null;
    const refuse = (error) => {
      if (refused === null) refused = error;
      response.destroy();
    };
    const stall = setInterval(() => {
      if (windowBytes < Math.min(link.stallBytes, remaining())) {
        refuse(downloadError(`fewer than ${link.stallBytes} bytes in ${link.stallTimeout} ms: the transfer stalled`));
      }
      windowBytes = 0;
    }, link.stallTimeout);
    response.on('data', (chunk) => {
      if (refused !== null) return;
      windowBytes += chunk.length;
      let more;
      try {
        more = onChunk(chunk);
      } catch (error) {
        refuse(error);
        return;
      }
      // A promise answers: the writes fell behind, read again once they drain.
      if (more !== undefined && typeof more.then === 'function') {
        response.pause();
        more.then(() => { if (refused === null) response.resume(); });
      }
    });
    response.on('error', () => {});
    response.once('close', () => {
      clearInterval(stall);
      if (link.signal?.aborted) reject(aborted(link.signal));
      else if (refused !== null) reject(refused);
      else resolve(response.complete ? 'complete' : 'dropped');
    });
  });
}

// The feed's bytes, at most limit of them. A feed that cannot be fetched
// is the feed's failure, not a download's.
async function fetchBounded(url, limit, options) {
  try {
    return await fetchFeed(url, limit, transport(options));
  } catch (error) {
    if (error.code !== 'ERR_UPDATE_DOWNLOAD') throw error;
    throw updateError('ERR_UPDATE_FEED', 'check', error.cause, error.message.replace(/^[^:]*: /, ''));
  }
}

async function fetchFeed(url, limit, link) {
  const { response } = await openUrl(url, link);
  if (response.statusCode !== 200) {
    discard(response);
    throw downloadError(`${url} answered ${response.statusCode}`);
  }
  const declared = Number(response.headers['content-length']);
  const tooLarge = () => updateError('ERR_UPDATE_FEED', 'check', undefined, `the feed is larger than ${limit} bytes`);
  if (declared > limit) {
    discard(response);
    throw tooLarge();
  }
  const chunks = [];
  let total = 0;
  const outcome = await pump(response, link, (chunk) => {
    total += chunk.length;
    if (total > limit) throw tooLarge();
    chunks.push(chunk);
  }, () => limit);
  if (outcome !== 'complete') throw downloadError(`the connection to ${new URL(url).host} ended before the feed did`);
  return Buffer.concat(chunks, total);
}

// A strong validator only: a weak one may name different bytes.
function validatorOf(response) {
  const etag = response.headers.etag;
  if (typeof etag === 'string' && !etag.startsWith('W/')) return etag;
  return typeof response.headers['last-modified'] === 'string' ? response.headers['last-modified'] : null;
}

function resumedAt(response, file) {
  const match = /^bytes (\d+)-(\d+)\/(\d+|\*)$/.exec(response.headers['content-range'] || '');
  return match && Number(match[2]) < file.size && (match[3] === '*' || Number(match[3]) === file.size) ? Number(match[1]) : -1;
}

// One connection's worth of the file: the range asked for when something
// was received, the body written and hashed as it arrives.
async function fetchPart(file, sink, link) {
  const headers = {};
  if (sink.received > 0 && sink.validator !== null) {
    headers.range = `bytes=${sink.received}-`;
    headers['if-range'] = sink.validator;
  } else {
    await sink.restart();
  }
  const { response } = await openUrl(file.url, link, headers);
  if (response.statusCode === 206 && sink.received > 0 && resumedAt(response, file) === sink.received) {
    // resumed where it stopped
  } else if (response.statusCode === 200) {
    await sink.restart();
  } else {
    discard(response);
    throw downloadError(`${file.url} answered ${response.statusCode}`);
  }
  sink.validator = validatorOf(response);
  const declared = Number(response.headers['content-length']);
  if (declared > file.size - sink.received) {
    discard(response);
    throw downloadError(`${file.url} declares ${declared} more bytes, ${file.size - sink.received} expected`);
  }
  return pump(response, link, (chunk) => (sink.write(chunk) ? undefined : sink.drained()), () => file.size - sink.received);
}

function openPrivateFile(directory, name) {
  const flags = fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_EXCL | fs.constants.O_NOFOLLOW;
  const filePath = path.join(directory, name);
  const descriptor = fs.openSync(filePath, flags, 0o600);
  const status = fs.fstatSync(descriptor);
  if (!status.isFile() || status.nlink !== 1 || status.uid !== process.geteuid() || (status.mode & 0o077) !== 0) {
    fs.closeSync(descriptor);
    throw downloadError(`${filePath} is not a private single-link file`);
  }
  return { descriptor, path: filePath };
}

// Whole buffers at a position, retrying short writes, in the thread pool;
// done(error) once all of them are on file.
function writeAllAt(descriptor, buffers, position, done) {
  const total = buffers.reduce((sum, buffer) => sum + buffer.length, 0);
  const rest = (written) => {
    if (written === total) return done(null);
    const tail = Buffer.concat(buffers, total).subarray(written);
    fs.write(descriptor, tail, 0, tail.length, position + written, (error, more) => {
      if (error) return done(error);
      if (more === 0) return done(downloadError('the download could not be written'));
      rest(written + more);
    });
  };
  // A refusal thrown here must still answer done, or settle() waits forever.
  try {
    fs.writev(descriptor, buffers, position, (error, written) => (error ? done(error) : rest(written)));
  } catch (error) {
    process.nextTick(done, error);
  }
}

// Writes and hashes what arrives in batches while the next ones arrive:
// both run in the thread pool (the digest add-on's SHA-256 updates one after
// another, each batch's write beside its hash), so the socket is read and
// the records decrypted meanwhile (hashed and written here one after
// another, the transfer ran at about 0.6 times curl's). At most
// BATCHES_IN_FLIGHT batches wait to be both written and hashed; past that
// write() answers false and the caller pauses until drained(). settle()
// writes the rest and waits; finish() gives the digest of everything since
// the last restart.
function makeSink(descriptor, file, digests) {
  let pending = [];
  let pendingBytes = 0;
  let hash = digests.createSha256();
  let inFlight = 0;
  let failure = null;
  let waiters = [];
  const wake = () => {
    const ready = waiters;
    waiters = [];
    for (const resolve of ready) resolve();
  };
  const fail = (error) => {
    if (failure === null) failure = error;
  };
  // One update at a time per digest, in order; what arrives while one runs
  // goes in the next, together, so the hash waits for this thread once per
  // update and not once per batch. After a failed update the add-on
  // refuses every later one and the digest, so one failure fails every
  // batch behind it too.
  let queued = [];
  let hashingNow = false;
  const hashQueued = () => {
    if (hashingNow || queued.length === 0) return;
    const batches = queued;
    queued = [];
    hashingNow = true;
    let updated;
    try {
      updated = digests.updateSha256(hash, batches.flatMap((batch) => batch.buffers));
    } catch (error) {
      updated = Promise.reject(error);
    }
    updated.then(() => null, (error) => downloadError(`the download could not be hashed: ${error.message}`, error))
      .then((error) => {
        hashingNow = false;
        for (const batch of batches) batch.done(error);
        hashQueued();
      });
  };
  const hashInTurn = (buffers, done) => {
    queued.push({ buffers, done });
    hashQueued();
  };
  const sink = {
    received: 0, validator: null,
    flush() {
      if (pendingBytes === 0) return;
      const buffers = pending;
      const position = sink.received - pendingBytes;
      pending = [];
      pendingBytes = 0;
      inFlight += 1;
      let parts = 2;
      const done = (error) => {
        if (error) fail(error);
        parts -= 1;
        if (parts > 0) return;
        inFlight -= 1;
        wake();
      };
      hashInTurn(buffers, done);
      writeAllAt(descriptor, buffers, position, done);
    },
    // Resolves once fewer than BATCHES_IN_FLIGHT batches wait (or, with all, none).
    drained(all = false) {
      return new Promise((resolve) => {
        const check = () => {
          if (inFlight === 0 || (!all && inFlight < BATCHES_IN_FLIGHT)) resolve();
          else waiters.push(check);
        };
        check();
      });
    },
    async settle() {
      sink.flush();
      await sink.drained(true);
      if (failure !== null) throw failure;
    },
    async restart() {
      await sink.drained(true);
      pending = [];
      pendingBytes = 0;
      sink.received = 0;
      hash = digests.createSha256();
      // Never on the new empty file: ext4 takes a truncation to zero for a
      // file being replaced and writes it all back at close.
      if (fs.fstatSync(descriptor).size > 0) fs.ftruncateSync(descriptor, 0);
    },
    write(chunk) {
      if (failure !== null) throw failure;
      if (sink.received + chunk.length > file.size) throw downloadError(`${file.url} sent more than its ${file.size} bytes`);
      pending.push(chunk);
      pendingBytes += chunk.length;
      sink.received += chunk.length;
      if (pendingBytes >= WRITE_BATCH) sink.flush();
      return inFlight < BATCHES_IN_FLIGHT;
    },
    async finish() {
      await sink.settle();
      try {
        return digests.finishSha256(hash);
      } catch (error) {
        throw downloadError(`the download could not be hashed: ${error.message}`, error);
      }
    },
  };
  return sink;
}

function reportProgress(onProgress, name, file, sink, done = false) {
  if (typeof onProgress !== 'function') return;
  try {
    onProgress({ name: 'download', phase: 'downloading', file: name, bytes: sink.received, total: file.size,
      fraction: sink.received / file.size, done });
  } catch {
    // A host's callback cannot change the download's outcome.
  }
}

// Downloads one declared file ({ url, sha256, size }) into a new private
// file of directory; resolves { path, sha256, size }. On any refusal the
// file is removed.
async function downloadFile(file, directory, name, options = {}) {
  const link = transport(options);
  if (link.signal?.aborted) throw aborted(link.signal);
  const digests = native.loadAddon('digest');
  const target = openPrivateFile(directory, `${name}-${crypto.randomBytes(6).toString('hex')}`);
  let sink;
  try {
    sink = makeSink(target.descriptor, file, digests);
  } catch (error) {
    fs.closeSync(target.descriptor);
    fs.rmSync(target.path, { force: true });
    throw downloadError(`the download could not be hashed: ${error.message}`, error);
  }
  const ticker = setInterval(() => reportProgress(options.onProgress, name, file, sink), PROGRESS_INTERVAL);
  let kept = false;
  try {
    reportProgress(options.onProgress, name, file, sink);
    for (let connection = 0; sink.received < file.size; connection += 1) {
      if (connection === MAXIMUM_CONNECTIONS) throw downloadError(`${file.url} dropped ${connection} connections`);
      let outcome;
      try {
        outcome = await fetchPart(file, sink, link);
      } finally {
        await sink.settle();
      }
      if (outcome === 'complete' && sink.received < file.size) throw downloadError(`${file.url} ended after ${sink.received} of ${file.size} bytes`);
    }
    const digest = await sink.finish();
    if (digest !== file.sha256) throw downloadError(`${file.url} has SHA-256 ${digest}, the feed says ${file.sha256}`);
    reportProgress(options.onProgress, name, file, sink, true);
    kept = true;
    return { path: target.path, sha256: digest, size: file.size };
  } finally {
    clearInterval(ticker);
    // No write may land after the close, on a reused descriptor.
    await sink.drained(true);
    fs.closeSync(target.descriptor);
    if (!kept) fs.rmSync(target.path, { force: true });
  }
}

module.exports = { fetchBounded, downloadFile, transport, STALL_TIMEOUT };
