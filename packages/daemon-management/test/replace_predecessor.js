'use strict';
// Holds an exclusive installation lease prepared for exec, reports its
// process ID, standard output and exec descriptor, and replaces itself with
// the program, arguments and environment it was given as JSON.
// Arguments: the sysbridge path, the bundle path, the continuation as JSON
// ({ path, args, env }); the exec descriptor's number is appended to args.
const fs = require('node:fs');

const [sysbridgePath, bundle, continuationText] = process.argv.slice(2);
const bridge = require(sysbridgePath);
const continuation = JSON.parse(continuationText);

const lease = bridge.acquireMacUpdateLease(bundle, true);
const descriptor = bridge.prepareMacUpdateLeaseExec(lease);
process.stdout.write(`${JSON.stringify({
  pid: process.pid,
  descriptor,
  lockInode: fs.fstatSync(descriptor).ino,
  stdoutInode: fs.fstatSync(1).ino,
})}\n`);
bridge.replaceProcess(continuation.path, [...continuation.args, String(descriptor)], continuation.env);
