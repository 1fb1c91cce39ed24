'use strict';
// Starts corvantis-warden the way a host does (leader of a new process group,
// lifetime channel on 3, status channel on 4) and watches what it does.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { root, wardenPath } = require('../../../scripts/lib/native.js');
const { NOBODY, readableNativeDir } = require('../../../scripts/lib/other-user.js');
const { scratchFor } = require('../../../scripts/lib/scratch.js');

const channels = require(path.join(root, 'packages', 'daemon-management', 'test', 'guard_channels.js'));
const { makePipe, closeQuietly, exitOf, collect, killGroup } = channels;

// The shell keeps its own SIGCHLD handler, which exec resets; Python sets the
// disposition that exec keeps.
const IGNORING_CHILD_SIGNALS =
  'import os, signal, sys; signal.signal(signal.SIGCHLD, signal.SIG_IGN); os.execv(sys.argv[1], sys.argv[1:])';

// Python blocks SIGCHLD, and the blocked mask survives exec; the descriptor
// limit is set last, since Python itself needs more, and whatever Python (or
// a preloaded runtime) left open above the channels is closed first.
const BLOCKING_CHILD_SIGNALS = 'import os, resource, signal, sys; ' +
  'signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGCHLD}); limit = int(sys.argv[1]); ' +
  'limit and (os.closerange(5, 4096), resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))); ' +
  'os.execv(sys.argv[2], sys.argv[2:])';

function freshDir(t) {
  return scratchFor(t, { prefix: 'warden-' });
}

// lifetime: 'pipe' (a real pipe, the test keeps the write end), 'socket'
// (Node's socket pair), or a descriptor to place as it is; status: 'socket'
// or a descriptor. null leaves the descriptor closed in the warden.
// childSignalsIgnored starts the warden with SIGCHLD ignored, as a host that
// never wants zombies would; the disposition survives exec.
// descriptorLimit starts the warden with that many descriptors allowed
// (through a shell that execs it, so it still leads the group);
// childSignalBlocked with SIGCHLD blocked, as a host's mask may hand it on.
// cannotFork runs the warden as nobody whose process limit prlimit has cut
// to one: any fork it tries fails (the limit binds only without privilege).
function startWarden(t, dir, command, {
  lifetime = 'pipe', status = 'socket', leader = true, stdin = 'ignore', env = process.env, cannotFork = false,
  childSignalsIgnored = false, descriptorLimit = null, childSignalBlocked = false,
} = {}) {
  let pipe = null;
  let third = lifetime;
  if (lifetime === 'pipe') {
    pipe = makePipe(dir);
    third = pipe.readFd;
  } else if (lifetime === 'socket') {
    third = 'pipe';
  }
  const fourth = status === 'socket' ? 'pipe' : status;
  const stdio = [stdin, 'pipe', 'pipe', third === null ? 'ignore' : third, fourth === null ? 'ignore' : fourth];
  const child = cannotFork
    ? spawn('prlimit', ['--nproc=1', path.join(readableNativeDir(), 'corvantis-warden'), ...command],
      { detached: leader, stdio, env, uid: NOBODY, gid: NOBODY, cwd: '/' })
    : childSignalsIgnored
      ? spawn('python3', ['-c', IGNORING_CHILD_SIGNALS, wardenPath, ...command], { detached: leader, stdio, env })
      : childSignalBlocked
        ? spawn('python3', ['-c', BLOCKING_CHILD_SIGNALS, String(descriptorLimit || 0), wardenPath, ...command],
          { detached: leader, stdio, env })
        : descriptorLimit
          ? spawn('sh', ['-c', `ulimit -n ${descriptorLimit} && exec "$0" "$@"`, wardenPath, ...command],
            { detached: leader, stdio, env })
          : spawn(wardenPath, command, { detached: leader, stdio, env });
  if (leader) t.after(() => killGroup(child.pid));
  if (pipe) {
    closeQuietly(pipe.readFd);
    t.after(() => closeQuietly(pipe.writeFd));
  }
  const exit = exitOf(child);
  const output = Promise.all([collect(child.stdout), collect(child.stderr)]).then(([out, err]) => out + err);
  const statusLine = fourth === 'pipe' ? collect(child.stdio[4]) : null;
  const closeHostEnd = () => (pipe ? closeQuietly(pipe.writeFd) : child.stdio[3].destroy());
  return { child, exit, output, statusLine, pipe, closeHostEnd };
}

module.exports = { ...channels, freshDir, startWarden };
