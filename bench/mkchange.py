#!/usr/bin/env python3
"""Changes a third of a pair of trees made by mktree.py, for case 6's
prepare: every third file (F0000000.DAT, F0000003.DAT ...) gets fresh
contents and a newer date, alternately in SOURCE and in MEDIUM, so that
about a sixth of the files is newer on each side.

    mkchange.py SOURCE MEDIUM COUNT SIZE STATE BASE
    mkchange.py --redate-only SOURCE MEDIUM COUNT

STATE is a file that counts the calls: call k dates its files BASE + 2k
(BASE even), newer than every earlier call, as the medium keeps dates in
two-second steps; the contents name k, so that each call's differ from
the last. BASE must lie well inside the medium's range (1980 to 2107).

Files are rewritten in place and dated through the open file before it
is closed: the FAT driver dates a renamed file with the time of the
rename and refuses a write into a file that O_TRUNC emptied.

First, each call gives back their dates to the copies that a program
renamed onto the medium in the run before (the files changed in SOURCE,
where the copy on MEDIUM has the same contents and another date), so that
every run starts from the same state: unison, which copies that way,
would otherwise take the rename's date for a change made on the medium
and stop at a conflict in the next run. --redate-only does just that and
says how many it redated, for the check after the last run.
"""
import os
import sys


def rewrite(path, size, head, stamp):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o644)
    try:
        block = (head * (size // len(head) + 1))[:size]
        done = 0
        while done < size:
            done += os.pwrite(fd, block[done:], done)
        # Only shrinking works on the driver; mktree's files keep SIZE.
        if os.fstat(fd).st_size > size:
            os.ftruncate(fd, size)
        os.utime(fd, ns=stamp)
    finally:
        os.close(fd)


def redate(source, medium, count):
    """Gives the source's date to same-content copies on the medium."""
    done = 0
    for i in range(0, count, 6):  # the source's side of the change
        name = "F%07d.DAT" % i
        src, med = os.path.join(source, name), os.path.join(medium, name)
        s, m = os.stat(src), os.stat(med)
        if s.st_mtime_ns == m.st_mtime_ns or s.st_size != m.st_size:
            continue
        with open(src, "rb") as a, open(med, "rb") as b:
            if a.read() != b.read():
                continue  # not copied: the check after the runs says so
        os.utime(med, ns=(s.st_atime_ns, s.st_mtime_ns))
        done += 1
    return done


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--redate-only":
        print(redate(sys.argv[2], sys.argv[3], int(sys.argv[4])))
        return
    if len(sys.argv) != 7:
        sys.exit("usage: mkchange.py SOURCE MEDIUM COUNT SIZE STATE BASE\n"
                 "       mkchange.py --redate-only SOURCE MEDIUM COUNT")
    source, medium, count, size, state, base = sys.argv[1:]
    count, size, base = int(count), int(size), int(base)
    if base % 2:
        sys.exit("mkchange.py: BASE must be even")
    try:
        with open(state) as f:
            call = int(f.read().strip() or 0) + 1
    except FileNotFoundError:
        call = 1
    with open(state, "w") as f:
        f.write("%d\n" % call)
    redate(source, medium, count)
    when = (base + 2 * call) * 1_000_000_000
    for i in range(0, count, 3):
        side = source if (i // 3) % 2 == 0 else medium
        name = "F%07d.DAT" % i
        head = ("change %d %s\n" % (call, name)).encode()
        rewrite(os.path.join(side, name), size, head, (when, when))


if __name__ == "__main__":
    main()
