#!/usr/bin/env python3
"""How long a start takes with large records in the state folder.

Builds a state folder whose records hold ENTRIES entries each: the record of
recovery files (every entry a recovery file that exists, not named yet) and
the record of the directories where saves made hidden files (every entry a
directory of its own); then times a start through a pipe (`lined` reading
"exit" and nothing else), and `lined --recovery`, each from a fresh copy of
that state folder.

    benchmarks/large_records.py BINARY [ENTRIES...]

Prints a line per size and way of starting: the seconds of the fastest of
three runs.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time


def build(root, entries):
    state = os.path.join(root, "state", "lined")
    os.makedirs(state, mode=0o700)
    files = os.path.join(root, "files")
    os.makedirs(files)
    record = bytearray()
    dirs = bytearray()
    for n in range(entries):
        recovery = os.path.join(files, f"f{n}.txt.save")
        open(recovery, "w").close()
        first = recovery.encode()
        record += b"2;nr;1700000000;%d;" % len(first) + first + os.path.join(files, f"f{n}.txt").encode() + b"\0"
        dirs += os.path.join(root, "gone", f"d{n}").encode() + b"\0"
    with open(os.path.join(state, "recovery-files"), "wb") as out:
        out.write(record)
    with open(os.path.join(state, "hidden-file-dirs"), "wb") as out:
        out.write(dirs)
    os.chmod(os.path.join(state, "recovery-files"), 0o600)
    os.chmod(os.path.join(state, "hidden-file-dirs"), 0o600)
    return os.path.join(root, "state")


def timed(binary, root, state, args, stdin):
    best = None
    for _ in range(3):
        fresh = os.path.join(root, "run")
        shutil.rmtree(fresh, ignore_errors=True)
        shutil.copytree(state, fresh)
        env = dict(os.environ, XDG_STATE_HOME=fresh)
        work = os.path.join(root, "work")
        os.makedirs(work, exist_ok=True)
        start = time.monotonic()
        subprocess.run([binary] + args, input=stdin, env=env, cwd=work,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        took = time.monotonic() - start
        best = took if best is None else min(best, took)
    return best


def main():
    binary = os.path.abspath(sys.argv[1])
    sizes = [int(a) for a in sys.argv[2:]] or [30000, 100000]
    for entries in sizes:
        with tempfile.TemporaryDirectory() as root:
            state = build(root, entries)
            piped = timed(binary, root, state, [], b"exit\n")
            listed = timed(binary, root, state, ["--recovery"], b"")
            print(f"{entries} entries: start through a pipe {piped:.2f} s, --recovery {listed:.2f} s")


if __name__ == "__main__":
    main()
