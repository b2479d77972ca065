#!/usr/bin/env python3
"""Trees of subdirectories for the benchmark's case w.

    mkdeep.py make DIR COUNT SIZE MTIME --dirs D --levels L
    mkdeep.py change SOURCE TARGET CHANGED STATE BASE
    mkdeep.py same A B

make: COUNT files of SIZE bytes dated MTIME, spread evenly over the leaves
of a tree L levels deep whose every directory has the same number of
subdirectories (about D leaves: 10 per level for 1,000 in 3 levels). Names
are 8.3 (D00, F0000000.DAT), trees made with the same arguments are equal.

change: CHANGED files of the pair, evenly spread over the tree, get fresh
contents and a newer date, alternately in SOURCE and in TARGET. STATE counts
the calls: call k dates its files BASE + 2k, newer than any call before.

same: exit status 1 (and what differs) unless both trees hold the same
names, contents and last-write seconds.
"""
import os
import sys


def leaves(root, dirs, levels):
    fan = max(2, round(dirs ** (1.0 / levels)))
    paths = [root]
    for _ in range(levels):
        paths = [os.path.join(p, "D%02d" % i) for p in paths for i in range(fan)]
    return paths


def make(args):
    root, count, size, mtime = args[0], int(args[1]), int(args[2]), int(args[3])
    dirs = int(args[args.index("--dirs") + 1])
    levels = int(args[args.index("--levels") + 1])
    where = leaves(root, dirs, levels)
    for path in where:
        os.makedirs(path, exist_ok=True)
    stamp = (mtime * 1_000_000_000, mtime * 1_000_000_000)
    for i in range(count):
        name = "F%07d.DAT" % i
        head = ("%s %d\n" % (name, i)).encode()
        path = os.path.join(where[i % len(where)], name)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        try:
            os.write(fd, (head * (size // len(head) + 1))[:size])
            os.utime(fd, ns=stamp)
        finally:
            os.close(fd)
    # The directories' own dates play no part; the parents' were changed by
    # each file made in them.


def files(root):
    found = []
    for path, subdirs, names in os.walk(root):
        subdirs.sort()
        found += [os.path.relpath(os.path.join(path, n), root) for n in sorted(names)]
    return found


def change(args):
    source, target, changed, state, base = args
    changed, base = int(changed), int(base)
    try:
        with open(state) as f:
            call = int(f.read().strip() or 0) + 1
    except FileNotFoundError:
        call = 1
    with open(state, "w") as f:
        f.write("%d\n" % call)
    names = files(source)
    step = max(1, len(names) // changed)
    when = (base + 2 * call) * 1_000_000_000
    for k, name in enumerate(names[::step][:changed]):
        path = os.path.join(source if k % 2 == 0 else target, name)
        with open(path, "wb") as f:
            f.write(("change %d %s\n" % (call, name)).encode())
        os.utime(path, ns=(when, when))


def same(args):
    a, b = args
    left, right = files(a), files(b)
    if left != right:
        print("mkdeep.py: the trees hold other names (%d and %d files)" % (len(left), len(right)))
        return 1
    differ = 0
    for name in left:
        pa, pb = os.path.join(a, name), os.path.join(b, name)
        if int(os.stat(pa).st_mtime) != int(os.stat(pb).st_mtime):
            differ += 1
            continue
        with open(pa, "rb") as fa, open(pb, "rb") as fb:
            if fa.read() != fb.read():
                differ += 1
    if differ:
        print("mkdeep.py: %d of %d files differ" % (differ, len(left)))
        return 1
    return 0


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in ("make", "change", "same"):
        sys.exit(__doc__)
    sys.exit({"make": make, "change": change, "same": same}[sys.argv[1]](sys.argv[2:]))


if __name__ == "__main__":
    main()
