#!/usr/bin/env python3
"""Makes one flat tree for the benchmark: COUNT files of SIZE bytes, all
dated MTIME (seconds since the epoch, even, so that the medium's two-second
dates hold it exactly).

    mktree.py DIR COUNT SIZE MTIME [--name NAME] [--salt TEXT]

Names are 8.3 (F0000000.DAT ...), as an old medium keeps them; --name gives
the single file its own name (the big-file case). Trees made with the same
arguments have the same contents; --salt makes contents of the same sizes
that differ, so that a check after a copy can tell whether data moved.
"""
import argparse
import os


def main():
    p = argparse.ArgumentParser()
    p.add_argument("dir")
    p.add_argument("count", type=int)
    p.add_argument("size", type=int)
    p.add_argument("mtime", type=int)
    p.add_argument("--name")
    p.add_argument("--salt", default="")
    a = p.parse_args()
    os.makedirs(a.dir, exist_ok=True)
    stamp = (a.mtime * 1_000_000_000, a.mtime * 1_000_000_000)
    chunk = 1 << 20
    for i in range(a.count):
        name = a.name if a.name else "F%07d.DAT" % i
        head = ("%s%s %d\n" % (a.salt, name, i)).encode()
        fd = os.open(os.path.join(a.dir, name), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        try:
            block = (head * (min(a.size, chunk) // len(head) + 1))[: min(a.size, chunk)]
            left = a.size
            while left > 0:
                left -= os.write(fd, block[: min(left, len(block))])
            os.utime(fd, ns=stamp)
        finally:
            os.close(fd)


if __name__ == "__main__":
    main()
