'use strict';
// The tray status line through the installation: menubadge shows the model
// and phase in a real menu item, the host add-on renders it to a PNG.
const fs = require('node:fs');
const path = require('node:path');
const { nativeDir, menubadgePath } = require('../scripts/lib/native.js');

const SCALE = 2;
const MODEL = 'Corvantis update';
const PHASES = ['building', 'extracting', 'verifying', 'locking', 'opening', 'flushing',
  'installing', 'cleaning', 'relaunching', 'up to date', 'installs at quit'];

class TrayPictures {
  constructor(dir) {
    this.dir = dir;
    this.menubadge = require(menubadgePath);
    this.host = require(path.join(nativeDir, 'menubadge-host.node'));
    this.menubadge.configureTrayStatus(PHASES);
    this.menu = this.host.createMenu('Corvantis');
    this.host.addItem(this.menu, 0, 'Open Corvantis');
    this.menubadge.expectTrayStatus(1);
    this.host.addItem(this.menu, 1, 'status');
    this.host.addItem(this.menu, 2, 'Quit Corvantis');
    this.view = this.host.itemView(this.menu, 1);
  }

  show(phase, fraction) {
    this.menubadge.updateTrayStatus(MODEL, phase, fraction, null);
  }

  done(version) {
    this.menubadge.updateTrayStatus(MODEL, 'up to date', null, version);
    this.picture('done');
  }

  picture(name) {
    fs.writeFileSync(path.join(this.dir, `${name}.png`), this.host.renderView(this.view, SCALE, true));
  }
}

module.exports = { TrayPictures };
