"""Prints "ready", then "opened" once a file of the given name is opened in
the given directory (inotify), and exits. Lets a test act while another
thread is known to be reading that file, instead of guessing a delay.

Usage: open_watch.py DIRECTORY NAME
"""
import ctypes
import os
import struct
import sys

IN_OPEN = 0x00000020
IN_CLOEXEC = 0o2000000
HEADER = struct.Struct("iIII")

libc = ctypes.CDLL(None, use_errno=True)
libc.inotify_add_watch.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_uint32]


def main():
    directory, wanted = sys.argv[1], sys.argv[2].encode()
    fd = libc.inotify_init1(IN_CLOEXEC)
    if fd < 0 or libc.inotify_add_watch(fd, directory.encode(), IN_OPEN) < 0:
        raise OSError(ctypes.get_errno(), "inotify", directory)
    print("ready", flush=True)
    while True:
        data = os.read(fd, 65536)
        offset = 0
        while offset < len(data):
            _, _, _, length = HEADER.unpack_from(data, offset)
            name = data[offset + HEADER.size:offset + HEADER.size + length].rstrip(b"\0")
            offset += HEADER.size + length
            if name == wanted:
                print("opened", flush=True)
                return


main()
