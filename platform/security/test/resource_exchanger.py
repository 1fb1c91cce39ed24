"""Replaces one sealed file while a checker hashes a bundle's resources.

Usage: resource_exchanger.py TRIGGER_DIR TARGET REPLACEMENT. Watches
TRIGGER_DIR and TARGET's directory with inotify; at the first open of a file
in TRIGGER_DIR (the hashing has begun), renames REPLACEMENT over TARGET.
Prints "ready" once watching; when standard input ends, prints one JSON
line: whether the exchange happened and whether TARGET was opened before
it (then the checker rightly hashed the original).
"""
import ctypes
import json
import os
import select
import struct
import sys

IN_OPEN = 0x00000020
IN_ISDIR = 0x40000000
IN_NONBLOCK = 0o4000
IN_CLOEXEC = 0o2000000
HEADER = struct.Struct("iIII")

libc = ctypes.CDLL(None, use_errno=True)
libc.inotify_add_watch.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_uint32]


def watch(fd, directory):
    wd = libc.inotify_add_watch(fd, directory.encode(), IN_OPEN)
    if wd < 0:
        raise OSError(ctypes.get_errno(), "inotify_add_watch", directory)
    return wd


def events(fd):
    while True:
        try:
            data = os.read(fd, 65536)
        except BlockingIOError:
            return
        offset = 0
        while offset < len(data):
            wd, mask, _, length = HEADER.unpack_from(data, offset)
            name = data[offset + HEADER.size:offset + HEADER.size + length].rstrip(b"\0").decode()
            offset += HEADER.size + length
            yield wd, mask, name


def main():
    trigger_dir, target, replacement = sys.argv[1:4]
    fd = libc.inotify_init1(IN_NONBLOCK | IN_CLOEXEC)
    if fd < 0:
        raise OSError(ctypes.get_errno(), "inotify_init1")
    trigger = watch(fd, trigger_dir)
    target_dir = os.path.dirname(target)
    holder = trigger if os.path.samefile(target_dir, trigger_dir) else watch(fd, target_dir)
    state = {"exchanged": False, "targetOpenedFirst": False}
    print("ready", flush=True)
    while True:
        readable, _, _ = select.select([fd, sys.stdin.fileno()], [], [])
        if fd in readable:
            for wd, mask, name in events(fd):
                if not mask & IN_OPEN or mask & IN_ISDIR or name == "":
                    continue
                if wd == holder and name == os.path.basename(target) and not state["exchanged"]:
                    state["targetOpenedFirst"] = True
                if wd == trigger and not state["exchanged"]:
                    os.rename(replacement, target)
                    state["exchanged"] = True
        if sys.stdin.fileno() in readable and not os.read(sys.stdin.fileno(), 4096):
            print(json.dumps(state), flush=True)
            return


main()
