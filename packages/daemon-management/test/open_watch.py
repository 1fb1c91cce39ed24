"""Prints "ready", then "opened" once a file of the given name is opened in
the given directory (inotify), and exits. Lets a test act while another
thread is known to be reading that file, instead of guessing a delay.

Usage: open_watch.py DIRECTORY NAME
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts", "lib"))
from inotify import IN_OPEN, add_watch, open_inotify, read_events  # noqa: E402


def main():
    directory, wanted = sys.argv[1], sys.argv[2].encode()
    fd = open_inotify(blocking=True)
    add_watch(fd, directory, IN_OPEN)
    print("ready", flush=True)
    for _, _, name in read_events(fd):
        if name == wanted:
            print("opened", flush=True)
            return


main()
