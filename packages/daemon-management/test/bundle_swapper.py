"""Swaps two bundles under a checker's feet, timed by what the checker opens.

Usage: bundle_swapper.py DIR SIGNED UNSIGNED. DIR holds two entries, the
names SIGNED and UNSIGNED at the start; the bundles are told apart by the
inotify watch on each bundle's own directory, which follows the directory
whatever name it has. Commands on standard input, one answer line each:

  place signed|unsigned   exchange the two names so that the given bundle
                          is at SIGNED's name ("placed")
  arm N,M,...|-           forget earlier events; from now on, exchange the
                          two names with renameat2(RENAME_EXCHANGE) right
                          after the Nth, Mth ... open of either bundle
                          directory ("armed")
  report                  stop exchanging; one JSON line: which bundle
                          directory was opened first (the one the checker
                          took), the opens of each, the exchanges made
"""
import ctypes
import json
import os
import select
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts", "lib"))
from inotify import IN_OPEN, add_watch, open_inotify, read_events  # noqa: E402

AT_FDCWD = -100
RENAME_EXCHANGE = 2

libc = ctypes.CDLL(None, use_errno=True)
libc.renameat2.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]


class Swapper:
    def __init__(self, top, signed, unsigned):
        self.first = os.path.join(top, signed).encode()
        self.second = os.path.join(top, unsigned).encode()
        self.fd = open_inotify()
        self.names = {}
        for name, path in (("signed", self.first), ("unsigned", self.second)):
            self.names[add_watch(self.fd, path, IN_OPEN)] = name
        self.plan = set()
        self.armed = False
        self.reset()

    def reset(self):
        self.opened = 0
        self.taken = None
        self.opens = {"signed": 0, "unsigned": 0}
        self.exchanges = 0

    def exchange(self):
        if libc.renameat2(AT_FDCWD, self.first, AT_FDCWD, self.second, RENAME_EXCHANGE) != 0:
            raise OSError(ctypes.get_errno(), "renameat2")

    def events(self):
        for wd, mask, name in read_events(self.fd):
            yield self.names.get(wd), mask, name

    def take_events(self, acting):
        for bundle, mask, name in self.events():
            if bundle is None or not mask & IN_OPEN:
                continue
            self.opens[bundle] += 1
            # An empty name is the watched directory itself being opened.
            if name != b"":
                continue
            self.opened += 1
            if self.taken is None:
                self.taken = bundle
            if acting and self.opened in self.plan:
                self.exchange()
                self.exchanges += 1

    def place(self, which, inodes):
        if os.lstat(self.first).st_ino != inodes[which]:
            self.exchange()
        # The exchange itself opens nothing, but earlier events must not
        # count for the next round.
        list(self.events())

    def command(self, line, inodes):
        words = line.split()
        if words[0] == "place":
            self.place(words[1], inodes)
            return "placed"
        if words[0] == "arm":
            list(self.events())
            self.reset()
            self.plan = set() if words[1] == "-" else {int(n) for n in words[1].split(",")}
            self.armed = True
            return "armed"
        if words[0] == "report":
            self.take_events(False)
            self.armed = False
            return json.dumps({"taken": self.taken, "opens": self.opens, "exchanges": self.exchanges})
        raise ValueError(line)


def main():
    top, signed, unsigned = sys.argv[1:4]
    swapper = Swapper(top, signed, unsigned)
    inodes = {"signed": os.lstat(swapper.first).st_ino, "unsigned": os.lstat(swapper.second).st_ino}
    stdin = sys.stdin.buffer
    pending = b""
    print("ready", flush=True)
    while True:
        readable, _, _ = select.select([swapper.fd, stdin.fileno()], [], [])
        if swapper.fd in readable:
            swapper.take_events(swapper.armed)
        if stdin.fileno() in readable:
            chunk = os.read(stdin.fileno(), 4096)
            if not chunk:
                return
            pending += chunk
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                print(swapper.command(line.decode(), inodes), flush=True)


main()
