'use strict';
// One string for a whole tree: every entry's path, type and content (a
// file's SHA-256, a link's target), and with modes: true its permission
// bits. Equal strings, equal trees.
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

function treeDigest(root, { modes = false } = {}) {
  const lines = [];
  const walk = (dir) => {
    for (const name of fs.readdirSync(dir).sort()) {
      const full = path.join(dir, name);
      const status = fs.lstatSync(full);
      const rel = path.relative(root, full);
      const mode = modes ? ` ${(status.mode & 0o7777).toString(8)}` : '';
      if (status.isSymbolicLink()) lines.push(`l ${rel} -> ${fs.readlinkSync(full)}`);
      else if (status.isDirectory()) { lines.push(`d ${rel}${mode}`); walk(full); }
      else lines.push(`f ${rel}${mode} ${crypto.createHash('sha256').update(fs.readFileSync(full)).digest('hex')}`);
    }
  };
  walk(root);
  return lines.join('\n');
}

module.exports = { treeDigest };
