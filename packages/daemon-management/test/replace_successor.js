'use strict';
// The program a replacement starts: reports what it received (process ID,
// arguments, environment, standard output) and which of its descriptors lead
// to the file behind the descriptor number given as its last argument.
const fs = require('node:fs');

const args = process.argv.slice(2);
const descriptor = Number(args[args.length - 1]);

function inodeOf(fd) {
  try {
    return fs.fstatSync(fd).ino;
  } catch {
    return null;
  }
}

const inode = inodeOf(descriptor);
const sharing = fs.readdirSync('/proc/self/fd').map(Number)
  .filter((fd) => fd !== descriptor && inode !== null && inodeOf(fd) === inode);
process.stdout.write(`${JSON.stringify({
  pid: process.pid,
  args,
  env: process.env,
  inode,
  sharing,
  stdoutInode: inodeOf(1),
})}\n`);
