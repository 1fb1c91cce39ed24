"""Attacks a tree in bursts while another process walks it.

argv: a random seed, the tree's path, the outside directory, then the
tree's directories relative to the tree. Each line on standard input
holds a number of steps; it answers "go", takes that many steps as fast
as it can and answers "done". In each step it picks one of the directories and either
flips it many times with a symbolic link to the outside directory (an
atomic exchange of the two names, so that a walker looking at the name
and then opening it meets a directory one moment and the link the next),
leaves such a link in its place, or exchanges it many times with another
directory of the tree. Every step works relative to descriptors opened one
component at a time with O_NOFOLLOW, so the attacker itself never reaches
outside the tree, even through the links it plants. Prints "ready" once
it runs and, when standard input ends, how many renames and links
succeeded.
"""
import ctypes
import os
import random
import stat
import sys

DIRECTORY_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
RENAME_EXCHANGE = 2
FLIPS = 300

libc = ctypes.CDLL(None, use_errno=True)
libc.renameat2.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]


def open_inside(tree, relative):
    fd = os.open(tree, DIRECTORY_FLAGS)
    for part in [p for p in relative.split("/") if p]:
        try:
            inner = os.open(part, DIRECTORY_FLAGS, dir_fd=fd)
        finally:
            os.close(fd)
        fd = inner
    return fd


def quietly(step):
    try:
        step()
        return 1
    except OSError:
        return 0


def is_link(fd, name):
    try:
        return stat.S_ISLNK(os.stat(name, dir_fd=fd, follow_symlinks=False).st_mode)
    except OSError:
        return False


def flip(from_fd, from_name, to_fd, to_name, times):
    done = 0
    a, b = from_name.encode(), to_name.encode()
    for _ in range(times):
        if libc.renameat2(from_fd, a, to_fd, b, RENAME_EXCHANGE) != 0:
            break
        done += 1
    return done


def flip_with_link(fd, name, outside, keep):
    link = name + "~"
    done = quietly(lambda: os.symlink(outside, link, dir_fd=fd))
    if keep:
        return done + flip(fd, name, fd, link, 1)
    done += flip(fd, name, fd, link, FLIPS)
    if is_link(fd, name):
        done += flip(fd, name, fd, link, 1)
    if is_link(fd, link):
        done += quietly(lambda: os.unlink(link, dir_fd=fd))
    return done


def step(tree, outside, directories):
    relative = random.choice(directories)
    parent, name = os.path.split(relative)
    fd = open_inside(tree, parent)
    try:
        choice = random.random()
        if choice < 0.6:
            return flip_with_link(fd, name, outside, keep=False)
        if choice < 0.7:
            return flip_with_link(fd, name, outside, keep=True)
        other_parent, other_name = os.path.split(random.choice(directories))
        other = open_inside(tree, other_parent)
        try:
            return flip(fd, name, other, other_name, FLIPS)
        finally:
            os.close(other)
    finally:
        os.close(fd)


def main():
    seed, tree, outside, directories = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4:]
    random.seed(seed)
    done = 0
    print("ready", flush=True)
    for line in sys.stdin:
        print("go", flush=True)
        for _ in range(int(line)):
            try:
                done += step(tree, outside, directories)
            except OSError:
                pass
        print("done", flush=True)
    print(done, flush=True)


main()
