"""inotify for the suites' race helpers, which act at the moment a checker
opens something instead of after a guessed delay. Python's standard library
has no binding, so libc is called through ctypes.
"""
import ctypes
import os
import struct

IN_OPEN = 0x00000020
IN_MOVED_TO = 0x00000080
IN_ALL_EVENTS = 0x00000FFF
IN_ISDIR = 0x40000000
IN_NONBLOCK = 0o4000
IN_CLOEXEC = 0o2000000
EVENT_HEADER = struct.Struct("iIII")

libc = ctypes.CDLL(None, use_errno=True)
libc.inotify_add_watch.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_uint32]


def open_inotify(blocking=False):
    fd = libc.inotify_init1(IN_CLOEXEC | (0 if blocking else IN_NONBLOCK))
    if fd < 0:
        raise OSError(ctypes.get_errno(), "inotify_init1")
    return fd


def add_watch(fd, path, mask):
    wd = libc.inotify_add_watch(fd, os.fsencode(path), mask)
    if wd < 0:
        raise OSError(ctypes.get_errno(), "inotify_add_watch", path)
    return wd


def read_events(fd):
    """Yields (watch, mask, name) for every event queued; name is b"" for the
    watched directory itself. Ends when a non-blocking queue is empty; on a
    blocking one it waits for more."""
    while True:
        try:
            data = os.read(fd, 65536)
        except BlockingIOError:
            return
        offset = 0
        while offset < len(data):
            wd, mask, _, length = EVENT_HEADER.unpack_from(data, offset)
            start = offset + EVENT_HEADER.size
            yield wd, mask, data[start:start + length].rstrip(b"\0")
            offset = start + length
