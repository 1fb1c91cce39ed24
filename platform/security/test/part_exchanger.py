"""Exchanges one part of a bundle with a tampered copy while a checker
verifies it, and puts it back afterwards.

Reads commands on standard input, one a line:
  arm TRIGGER_DIR LATE_DIR LATE_NAME PART SPARE
    watch TRIGGER_DIR, LATE_DIR and PART's directory with inotify; at the
    first open of a file in TRIGGER_DIR, exchange PART and SPARE with
    renameat2(RENAME_EXCHANGE). Answers "armed".
  swap PART SPARE
    exchange them at once (and again to put them back). Answers "swapped".
  report
    exchange them back if they were exchanged, stop watching, and answer
    one JSON line: whether the exchange happened and whether LATE_NAME in
    LATE_DIR was opened after it (then the checker was still at work while
    PART held the tampered copy).

The order is read from the inotify queue, not from when this helper got to
see the events: the exchange queues a move event in PART's directory, and an
open of the late file queued after it happened after the exchange.
"""
import ctypes
import json
import os
import select
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts", "lib"))
from inotify import IN_ISDIR, IN_MOVED_TO, IN_OPEN, add_watch, libc, open_inotify, read_events  # noqa: E402

AT_FDCWD = -100
RENAME_EXCHANGE = 2
IN_MASK_ADD = 0x20000000
libc.renameat2.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
libc.inotify_rm_watch.argtypes = [ctypes.c_int, ctypes.c_int]


def exchange(a, b):
    if libc.renameat2(AT_FDCWD, os.fsencode(a), AT_FDCWD, os.fsencode(b), RENAME_EXCHANGE) != 0:
        raise OSError(ctypes.get_errno(), "renameat2", a)


class Round:
    def __init__(self, fd, trigger_dir, late_dir, late_name, part, spare):
        self.part, self.spare = part, spare
        self.late_name = os.fsencode(late_name)
        self.part_name = os.fsencode(os.path.basename(part))
        # One directory may play several roles: one watch, masks added.
        self.trigger = add_watch(fd, trigger_dir, IN_OPEN | IN_MASK_ADD)
        self.late = add_watch(fd, late_dir, IN_OPEN | IN_MASK_ADD)
        self.holder = add_watch(fd, os.path.dirname(part), IN_MOVED_TO | IN_MASK_ADD)
        self.exchanged = False
        self.moved = False
        self.late_after = False

    def event(self, wd, mask, name):
        if name == b"":
            return
        if wd == self.holder and mask & IN_MOVED_TO and name == self.part_name and self.exchanged:
            self.moved = True
        if mask & IN_ISDIR:
            return
        if wd == self.late and mask & IN_OPEN and name == self.late_name and self.moved:
            self.late_after = True
        if wd == self.trigger and mask & IN_OPEN and not self.exchanged:
            exchange(self.part, self.spare)
            self.exchanged = True

    def finish(self, fd):
        if self.exchanged:
            exchange(self.part, self.spare)
        for wd in {self.trigger, self.late, self.holder}:
            libc.inotify_rm_watch(fd, wd)
        return {"exchanged": self.exchanged, "lateOpenedAfter": self.late_after}


def main():
    fd = open_inotify()
    current = None
    pending = b""
    while True:
        readable, _, _ = select.select([fd, sys.stdin.fileno()], [], [])
        if fd in readable:
            for wd, mask, name in read_events(fd):
                if current is not None:
                    current.event(wd, mask, name)
        if sys.stdin.fileno() not in readable:
            continue
        data = os.read(sys.stdin.fileno(), 4096)
        if not data:
            return
        pending += data
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            words = line.decode().split(" ")
            if words[0] == "arm":
                current = Round(fd, *words[1:6])
                print("armed", flush=True)
            elif words[0] == "swap":
                exchange(words[1], words[2])
                print("swapped", flush=True)
            elif words[0] == "report":
                # Events queued before the report was asked for still count.
                for wd, mask, name in read_events(fd):
                    current.event(wd, mask, name)
                print(json.dumps(current.finish(fd)), flush=True)
                current = None


main()
