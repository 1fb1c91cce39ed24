'use strict';
// The release machine's keys: Ed25519 private keys kept as PKCS#8 PEM files
// only their owner may read, and public keys passed around as the base64 of
// their raw 32 bytes (what an application is built with).
const fs = require('node:fs');
const crypto = require('node:crypto');
const feed = require('../feed.js');

function generateKeyFile(keyFile) {
  const { privateKey, publicKey } = crypto.generateKeyPairSync('ed25519');
  const pem = privateKey.export({ type: 'pkcs8', format: 'pem' });
  // wx: never over an existing file, whatever stands there.
  fs.writeFileSync(keyFile, pem, { mode: 0o600, flag: 'wx' });
  return feed.rawOfPublicKey(publicKey).toString('base64');
}

function loadPrivateKey(keyFile) {
  const key = crypto.createPrivateKey(fs.readFileSync(keyFile));
  if (key.asymmetricKeyType !== 'ed25519') throw new Error(`${keyFile}: not an Ed25519 private key`);
  return key;
}

function publicKeyText(privateKey) {
  return feed.rawOfPublicKey(crypto.createPublicKey(privateKey)).toString('base64');
}

module.exports = { generateKeyFile, loadPrivateKey, publicKeyText };
