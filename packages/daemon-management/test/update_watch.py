"""Reports every inotify event below a directory until standard input ends.

Used by the tree suites to prove that a walk under attack never opened,
flushed, changed or removed anything outside the tree it was given. Prints
"ready" once every directory is watched, then, at the end, one JSON list of
[path, mask] pairs.
"""
import ctypes
import json
import os
import select
import struct
import sys

IN_ALL_EVENTS = 0x00000FFF
IN_NONBLOCK = 0o4000
IN_CLOEXEC = 0o2000000
HEADER = struct.Struct("iIII")

libc = ctypes.CDLL(None, use_errno=True)
libc.inotify_add_watch.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_uint32]


def watch_all(fd, top):
    watches = {}
    # Listed in full first: listing a directory below one already watched
    # would report the watcher's own opens.
    for at in [at for at, _, _ in os.walk(top, followlinks=False)]:
        wd = libc.inotify_add_watch(fd, at.encode(), IN_ALL_EVENTS)
        if wd < 0:
            raise OSError(ctypes.get_errno(), "inotify_add_watch", at)
        watches[wd] = at
    return watches


def drain(fd, watches, events):
    while True:
        try:
            data = os.read(fd, 65536)
        except BlockingIOError:
            return
        offset = 0
        while offset < len(data):
            wd, mask, _, length = HEADER.unpack_from(data, offset)
            name = data[offset + HEADER.size:offset + HEADER.size + length].rstrip(b"\0").decode()
            events.append([os.path.join(watches.get(wd, "?"), name), mask])
            offset += HEADER.size + length


def main():
    fd = libc.inotify_init1(IN_NONBLOCK | IN_CLOEXEC)
    if fd < 0:
        raise OSError(ctypes.get_errno(), "inotify_init1")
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
