#!/usr/bin/env python3
"""Runs a program on a pseudo-terminal, which Wine makes the program's
console, and prints what the console showed, without the terminal's control
sequences and carriage returns.

  on_console.py [--answer TEXT]... -- PROGRAM ARG...

Each --answer is typed (with Enter) once the program has asked for input:
after the next prompt ending in ":" has appeared. Gives up after 60 s.
"""
import os
import pty
import re
import select
import sys
import time


def main(argv):
    answers = []
    while argv and argv[0] == "--answer":
        answers.append(argv[1])
        argv = argv[2:]
    if argv[:1] == ["--"]:
        argv = argv[1:]
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp(argv[0], argv)
    shown = b""
    answered_at = -1  # how much had been shown at the last answer
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
        text = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", shown)
        if answers and len(text) > answered_at and text.rstrip(b" ").endswith(b":"):
            answered_at = len(text)
            # Wine's console reads a pseudo-terminal raw only while a read
            # is waiting: what comes earlier the terminal echoes and cooks.
            time.sleep(1)
            os.write(fd, answers.pop(0).encode() + b"\r")
    else:
        os.kill(pid, 9)
    _, status = os.waitpid(pid, 0)
    text = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", shown).replace(b"\r", b"")
    sys.stdout.write(text.decode("utf-8", "replace"))
    return os.waitstatus_to_exitcode(status)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
