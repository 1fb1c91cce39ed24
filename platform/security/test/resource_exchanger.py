"""Replaces one sealed file while a checker hashes a bundle's resources.

Usage: resource_exchanger.py TRIGGER_DIR TARGET REPLACEMENT. Watches
TRIGGER_DIR and TARGET's directory with inotify; at the first open of a file
in TRIGGER_DIR (the hashing has begun), renames REPLACEMENT over TARGET.
Prints "ready" once watching; when standard input ends, prints one JSON
line: whether the exchange happened and whether TARGET was opened before
it (then the checker rightly hashed the original).

Whether an open came first is read from the order of the events, not from
when this helper got to see them: the rename queues a move event for TARGET,
and an open of TARGET queued before that move happened before the rename,
even when it was read in the same batch as the trigger or while the rename
was being made.
"""
import json
import os
import select
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts", "lib"))
from inotify import IN_ISDIR, IN_MOVED_TO, IN_OPEN, add_watch, open_inotify, read_events  # noqa: E402


def main():
    trigger_dir, target, replacement = sys.argv[1:4]
    target_name = os.fsencode(os.path.basename(target))
    fd = open_inotify()
    target_dir = os.path.dirname(target)
    if os.path.samefile(target_dir, trigger_dir):
        trigger = holder = add_watch(fd, trigger_dir, IN_OPEN | IN_MOVED_TO)
    else:
        trigger = add_watch(fd, trigger_dir, IN_OPEN)
        holder = add_watch(fd, target_dir, IN_OPEN | IN_MOVED_TO)
    state = {"exchanged": False, "targetOpenedFirst": False}
    moved = False
    print("ready", flush=True)
    while True:
        readable, _, _ = select.select([fd, sys.stdin.fileno()], [], [])
        if fd in readable:
            for wd, mask, name in read_events(fd):
                if mask & IN_ISDIR or name == b"":
                    continue
                if wd == holder and name == target_name:
                    if mask & IN_MOVED_TO:
                        moved = True
                    elif mask & IN_OPEN and not moved:
                        state["targetOpenedFirst"] = True
                if wd == trigger and mask & IN_OPEN and not state["exchanged"]:
                    os.rename(replacement, target)
                    state["exchanged"] = True
        if sys.stdin.fileno() in readable and not os.read(sys.stdin.fileno(), 4096):
            print(json.dumps(state), flush=True)
            return


main()
