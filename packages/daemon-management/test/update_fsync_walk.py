"""The plain flush that syncMacUpdateTree is measured against: open and
fsync every regular file, then every directory bottom-up, then the
directory holding the tree; links are skipped. Prints its own time in
milliseconds, without the interpreter's start."""
import os
import sys
import time


def flush(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def main():
    top = sys.argv[1]
    start = time.perf_counter()
    for root, _, files in os.walk(top, topdown=False):
        for name in files:
            path = os.path.join(root, name)
            if not os.path.islink(path):
                flush(path)
        flush(root)
    flush(os.path.dirname(top))
    print((time.perf_counter() - start) * 1000)


main()
