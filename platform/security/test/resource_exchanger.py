"""Replaces one sealed file while a checker hashes a bundle's resources.

Usage: resource_exchanger.py TRIGGER_DIR TARGET REPLACEMENT. Watches
TRIGGER_DIR and TARGET's directory with inotify; at the first open of a file
in TRIGGER_DIR (the hashing has begun), renames REPLACEMENT over TARGET.
Prints "ready" once watching; when standard input ends, prints one JSON
line: whether the exchange happened and whether TARGET was opened before
it (then the checker rightly hashed the original).
"""
import json
import os
import select
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts", "lib"))
from inotify import IN_ISDIR, IN_OPEN, add_watch, open_inotify, read_events  # noqa: E402


def main():
    trigger_dir, target, replacement = sys.argv[1:4]
    fd = open_inotify()
    trigger = add_watch(fd, trigger_dir, IN_OPEN)
    target_dir = os.path.dirname(target)
    holder = trigger if os.path.samefile(target_dir, trigger_dir) else add_watch(fd, target_dir, IN_OPEN)
    state = {"exchanged": False, "targetOpenedFirst": False}
    print("ready", flush=True)
    while True:
        readable, _, _ = select.select([fd, sys.stdin.fileno()], [], [])
        if fd in readable:
            for wd, mask, name in read_events(fd):
                if not mask & IN_OPEN or mask & IN_ISDIR or name == b"":
                    continue
                if wd == holder and name == os.fsencode(os.path.basename(target)) and not state["exchanged"]:
                    state["targetOpenedFirst"] = True
                if wd == trigger and not state["exchanged"]:
                    os.rename(replacement, target)
                    state["exchanged"] = True
        if sys.stdin.fileno() in readable and not os.read(sys.stdin.fileno(), 4096):
            print(json.dumps(state), flush=True)
            return


main()
