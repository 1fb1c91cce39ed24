'use strict';
// The fenced code blocks of the README, with their tags: the first word of
// the info string is the language (js, ts, sh or text), a second word
// `run` asks the suite to run the block. The README's own paragraph on its
// blocks says what the suite does with each.
const fs = require('node:fs');
const path = require('node:path');

const README = path.join(__dirname, '..', '..', 'README.md');
const FENCE = /^```([^\n`]*)\n([\s\S]*?)^```$/gm;

function readmeBlocks() {
  const text = fs.readFileSync(README, 'utf8');
  return [...text.matchAll(FENCE)].map((match) => {
    const [language = '', ...flags] = match[1].trim().split(/\s+/).filter(Boolean);
    // The block's first line of code, 1-based, as an editor shows it.
    const line = text.slice(0, match.index).split('\n').length + 1;
    return { language, flags, run: flags.includes('run'), code: match[2], line };
  });
}

module.exports = { README, readmeBlocks };
