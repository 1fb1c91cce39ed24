'use strict';
// The regular files beneath a directory, for benchmarks that hash the same
// bytes with another tool beside the one they measure.
const fs = require('node:fs');
const path = require('node:path');

function regularFiles(root) {
  const out = [];
  for (const entry of fs.readdirSync(root, { withFileTypes: true })) {
    const full = path.join(root, entry.name);
    if (entry.isDirectory()) out.push(...regularFiles(full));
    else if (entry.isFile()) out.push(full);
  }
  return out;
}

module.exports = { regularFiles };
