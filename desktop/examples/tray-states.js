#!/usr/bin/env node
'use strict';
// Renders the tray status line as the menu shows it, at 2x, one PNG per
// kind of right end (a percentage beside the ring, a text with a fraction,
// a spinning ring, a text alone) and the spinning ring at a few angles.
//
//   node desktop/examples/tray-states.js DIR
const fs = require('node:fs');
const path = require('node:path');
const { nativeDir, menubadgePath } = require('../../scripts/lib/native.js');

const SCALE = 2;
const TICKS_PER_QUARTER_TURN = 15;

const STATES = [
  { file: 'percent.png', model: 'mistral-7b-instruct', phase: 'generating', fraction: 0.42, text: null },
  { file: 'text-with-fraction.png', model: 'mistral-7b-instruct', phase: 'downloading', fraction: 0.3, text: '4.2 GB' },
  { file: 'spinning.png', model: 'mistral-7b-instruct', phase: 'loading', fraction: null, text: null },
  { file: 'text.png', model: 'mistral-7b-instruct', phase: 'queued', fraction: null, text: '2 ahead' },
];

function main(dir) {
  if (!dir) {
    process.stderr.write('usage: node desktop/examples/tray-states.js DIR\n');
    return 2;
  }
  const menubadge = require(menubadgePath);
  const host = require(path.join(nativeDir, 'menubadge-host.node'));
  fs.mkdirSync(dir, { recursive: true });

  menubadge.configureTrayStatus(['loading', 'downloading', 'generating', 'queued']);
  const menu = host.createMenu('Corvantis');
  host.addItem(menu, 0, 'Open Corvantis');
  menubadge.expectTrayStatus(1);
  host.addItem(menu, 1, 'status');
  host.addItem(menu, 2, 'Quit');
  const view = host.itemView(menu, 1);

  const written = [];
  const write = (file) => {
    const target = path.join(dir, file);
    fs.writeFileSync(target, host.renderView(view, SCALE, true));
    written.push(target);
  };
  for (const state of STATES) {
    menubadge.updateTrayStatus(state.model, state.phase, state.fraction, state.text);
    write(state.file);
  }
  menubadge.updateTrayStatus('mistral-7b-instruct', 'loading', null, null);
  for (let quarter = 0; quarter < 4; quarter++) {
    const degrees = Math.round(host.ringState(view).angle);
    write(`spinning-${String(degrees).padStart(3, '0')}.png`);
    host.fireRingTimer(view, TICKS_PER_QUARTER_TURN);
  }
  process.stdout.write(written.join('\n') + '\n');
  return 0;
}

process.exitCode = main(process.argv[2]);
