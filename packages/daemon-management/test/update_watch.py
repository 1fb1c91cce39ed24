"""Reports every inotify event below a directory until standard input ends.

Used by the tree suites to prove that a walk under attack never opened,
flushed, changed or removed anything outside the tree it was given. Prints
"ready" once every directory is watched, then, at the end, one JSON list of
[path, mask] pairs.
"""
import json
import os
import select
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts", "lib"))
from inotify import IN_ALL_EVENTS, add_watch, open_inotify, read_events  # noqa: E402


def watch_all(fd, top):
    watches = {}
    # Listed in full first: listing a directory below one already watched
    # would report the watcher's own opens.
    for at in [at for at, _, _ in os.walk(top, followlinks=False)]:
        watches[add_watch(fd, at, IN_ALL_EVENTS)] = at
    return watches


def drain(fd, watches, events):
    for wd, mask, name in read_events(fd):
        events.append([os.path.join(watches.get(wd, "?"), name.decode()), mask])


def main():
    fd = open_inotify()
    watches = watch_all(fd, sys.argv[1])
    events = []
    print("ready", flush=True)
    while True:
        readable, _, _ = select.select([fd, sys.stdin.fileno()], [], [])
        if fd in readable:
            drain(fd, watches, events)
        if sys.stdin.fileno() in readable and not os.read(sys.stdin.fileno(), 4096):
            break
    drain(fd, watches, events)
    print(json.dumps(events), flush=True)


main()
