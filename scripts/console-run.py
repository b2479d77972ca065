#!/usr/bin/env python3
"""Runs a command on a pseudo-terminal, so that a Windows program under wine
writes to a real console and reads its keys from one, and copies what the
terminal showed to standard output, byte for byte.

  console-run.py [--timeout S] [--after TEXT --keys KEYS [--tries N]]
                 COMMAND [ARG...]

With --after, KEYS are typed once TEXT has shown. Wine drops keys that
arrive before the program reads the console, so they are typed again every
half second, at most N times in all (5), until the program shows them after
TEXT.

Ends with the command's status; 124 when it ran past its time (it is then
killed), 125 when the command could not be run on a terminal.
"""
import argparse
import errno
import fcntl
import os
import pty
import select
import signal
import struct
import sys
import termios
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--timeout", type=float, default=30)
    parser.add_argument("--after", default=None)
    parser.add_argument("--keys", default="")
    parser.add_argument("--tries", type=int, default=5)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    if not args.command:
        parser.error("no command")

    try:
        pid, terminal = pty.fork()
    except OSError as error:
        print(f"console-run: no pseudo-terminal: {error}", file=sys.stderr)
        return 125
    if pid == 0:
        try:
            os.execvp(args.command[0], args.command)
        finally:
            os._exit(127)
    # Wide enough that no line of the program's wraps.
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 160, 0, 0))

    deadline = time.monotonic() + args.timeout
    after = args.after.encode() if args.after is not None else None
    keys = args.keys.encode()
    shown = b""
    tries = 0
    typed_at = None  # when the keys were last typed

    def answered():
        # The program shows the keys it took after TEXT; the escapes that
        # wine's console writes around every write never hold them.
        return keys.strip() in shown[shown.rindex(after) + len(after):]

    def stop(why):
        os.killpg(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        sys.stdout.buffer.write(shown)
        print(f"console-run: {why}; killed", file=sys.stderr)
        return 124

    status = None
    ready = True
    # Once the command has ended, what it left on the terminal is read until
    # nothing more comes: a process it started may hold the terminal open.
    while status is None or ready:
        now = time.monotonic()
        if now >= deadline:
            if status is not None:
                break  # ended, and the terminal never falls silent
            return stop(f"still running after {args.timeout} s")
        if status is None:
            done, code = os.waitpid(pid, os.WNOHANG)
            if done != 0:
                status = os.waitstatus_to_exitcode(code)
        if (status is None and after is not None and after in shown
                and not answered()
                and (typed_at is None or now - typed_at >= 0.5)):
            if tries == args.tries:
                return stop(f"{args.keys!r} typed {tries} times, never taken")
            if tries > 0:
                print(f"console-run: {args.keys!r} not taken; typed again",
                      file=sys.stderr)
            os.write(terminal, keys)
            tries += 1
            typed_at = now
        ready, _, _ = select.select([terminal], [], [],
                                    0.1 if status is None else 0.3)
        if ready:
            try:
                chunk = os.read(terminal, 65536)
            except OSError as error:
                if error.errno != errno.EIO:  # EIO: nobody holds it any more
                    raise
                chunk = b""
            if not chunk:
                if status is None:
                    _, code = os.waitpid(pid, 0)
                    status = os.waitstatus_to_exitcode(code)
                break
            shown += chunk
    os.close(terminal)
    sys.stdout.buffer.write(shown)
    if after is not None and after not in shown:
        print(f"console-run: {args.after!r} never showed", file=sys.stderr)
    return status

if __name__ == "__main__":
    sys.exit(main())
