#!/usr/bin/env node
'use strict';
// Renders the tray status line as the menu shows it, at 2x, in a light and
// a dark menu: one PNG per kind of right end (a percentage beside the
// ring, a text with a fraction, a spinning ring, a text alone), a line
// whose model name and phase are too long for their room, and the spinning
// ring at a few angles.
//
//   node desktop/examples/tray-states.js DIR
const fs = require('node:fs');
const path = require('node:path');
const { nativeDir, menubadgePath } = require('../../scripts/lib/native.js');

const USAGE = `usage: node desktop/examples/tray-states.js DIR

Writes the tray status line's states as 2x PNG pictures into DIR (made if
missing): NAME.png in a light menu and NAME-dark.png in a dark one, for
percent, text-with-fraction, spinning, text and truncated, and
spinning-ANGLE.png for the spinning ring at four angles.
`;

const SCALE = 2;
const TICKS_PER_QUARTER_TURN = 15;
const APPEARANCES = [{ name: 'light', suffix: '' }, { name: 'dark', suffix: '-dark' }];

const STATES = [
  { file: 'percent', model: 'mistral-7b-instruct', phase: 'generating', fraction: 0.42, text: null },
  { file: 'text-with-fraction', model: 'mistral-7b-instruct', phase: 'downloading', fraction: 0.3, text: '4.2 GB' },
  { file: 'spinning', model: 'mistral-7b-instruct', phase: 'loading', fraction: null, text: null },
  { file: 'text', model: 'mistral-7b-instruct', phase: 'queued', fraction: null, text: '2 ahead' },
  { file: 'truncated', model: 'Hermes-3-mixtral-8x22b-instruct-v0.1-q4_K_M-imatrix', phase: 'defragmenting-the-cache',
    fraction: 0.87, text: null },
];

// A menu of the given appearance whose second item carries the line.
function placeLine(menubadge, host, appearance) {
  const menu = host.createMenu('Corvantis');
  host.setMenuAppearance(menu, appearance);
  host.addItem(menu, 0, 'Open Corvantis');
  menubadge.expectTrayStatus(1);
  host.addItem(menu, 1, 'status');
  host.addItem(menu, 2, 'Quit');
  return { menu, view: host.itemView(menu, 1) };
}

function main(args) {
  if (args[0] === '--help' || args[0] === '-h') {
    process.stdout.write(USAGE);
    return 0;
  }
  const dir = args[0];
  if (!dir || dir.startsWith('-') || args.length > 1) {
    process.stderr.write(USAGE);
    return 2;
  }
  const menubadge = require(menubadgePath);
  const host = require(path.join(nativeDir, 'menubadge-host.node'));
  fs.mkdirSync(dir, { recursive: true });
  menubadge.configureTrayStatus(['loading', 'downloading', 'generating', 'queued']);

  const written = [];
  const write = (view, file) => {
    const target = path.join(dir, file);
    fs.writeFileSync(target, host.renderView(view, SCALE, true));
    written.push(target);
  };
  for (const appearance of APPEARANCES) {
    // The line moves into the new menu's item, and draws in its look.
    const { view } = placeLine(menubadge, host, appearance.name);
    for (const state of STATES) {
      menubadge.updateTrayStatus(state.model, state.phase, state.fraction, state.text);
      write(view, `${state.file}${appearance.suffix}.png`);
    }
    if (appearance.suffix !== '') continue;
    menubadge.updateTrayStatus('mistral-7b-instruct', 'loading', null, null);
    for (let quarter = 0; quarter < 4; quarter++) {
      const degrees = Math.round(host.ringState(view).angle);
      write(view, `spinning-${String(degrees).padStart(3, '0')}.png`);
      host.fireRingTimer(view, TICKS_PER_QUARTER_TURN);
    }
  }
  process.stdout.write(written.join('\n') + '\n');
  return 0;
}

process.exitCode = main(process.argv.slice(2));
