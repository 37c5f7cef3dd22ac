#!/usr/bin/env python3
"""Kills and leftovers of saves cut short, for one build of the editor.

Kills the editor at every step of a save in turn (each write, sync, cut,
reservation, link, rename and unlink on the file, its new file, or the copy
in the state folder's saves/; a write after 1, 2, ... 7 eighths of its
bytes, each step taken seven times so), through the library the tests preload
(tests/support/failing_calls.cpp), and looks at what is left after each kill
and after the next start. No clock decides anything: the same build gives the
same figures. Run as root (the unprivileged case becomes nobody; the full disk
is a tmpfs mounted in a private mount namespace).

    benchmarks/save_kills.py BUILD/lined BUILD/tests/libfailing_calls.so [SIZE_MB ...]

For each case and file size, a line:
  kills     saves killed (seven per step, until a save gets to its end)
  torn      kills after which the file held neither the old nor the new text
  lost      torn files whose new text no recovery file the next start (at a
            terminal) named holds: neither the old text nor the new one is
            anywhere whole
  copies    copies left in the state folder's saves/ after the next start
  hidden    hidden files (.lined-*) left in the folder by the kills,
            and those still there after the next start
"""
import os
import pwd
import shutil
import subprocess
import sys
import tempfile

from terminal_start import first_words_at_a_terminal

NOBODY = pwd.getpwnam("nobody")


def text_of(size_mb):
    lines, total, i = [], 0, 0
    while total < size_mb << 20:
        line = f"line {i} of a file saved\n"
        lines.append(line)
        total += len(line)
        i += 1
    return "".join(lines)


def become_nobody():
    os.setgroups([])
    os.setgid(NOBODY.pw_gid)
    os.setuid(NOBODY.pw_uid)


def run(binary, folder, commands, env, as_nobody=False):
    """Runs the editor in folder on commands; (killed, output)."""
    full = dict(os.environ)
    full.update(env)
    proc = subprocess.run([binary], input=commands.encode(), cwd=folder, env=full, capture_output=True,
                          preexec_fn=become_nobody if as_nobody else None)
    return proc.returncode == -9, proc.stdout.decode(errors="replace")


def named_recovery_files(said):
    mark = "发现恢复文件: "
    return [line[len(mark):] for line in said.splitlines() if line.startswith(mark)]


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def hidden_in(folder):
    return [n for n in os.listdir(folder) if n.startswith(".lined-")]


def kill_loop(binary, shim, lay_down, commands, as_nobody=False, extra_env=None):
    """Yields, for each step until a save gets to its end, and for a write
    each share of its bytes (1 to 7 eighths) written before the kill, the
    folder and the state folder after the kill; cleans up after."""
    for eighths in range(1, 8):
        yield from kill_steps(binary, shim, lay_down, commands, as_nobody,
                              dict(extra_env or {}, LINED_KILL_EIGHTHS=str(eighths)))


def kill_steps(binary, shim, lay_down, commands, as_nobody, extra_env):
    step = 1
    while step < 200:
        top = tempfile.mkdtemp(prefix="lined-kills.")
        folder = os.path.join(top, "dir")
        state = os.path.join(top, "state")
        os.mkdir(folder)
        os.chmod(top, 0o755)
        os.chmod(folder, 0o755)
        lay_down(folder)
        if as_nobody:
            os.mkdir(state)
            os.chown(state, NOBODY.pw_uid, NOBODY.pw_gid)
        env = {"XDG_STATE_HOME": state, "LD_PRELOAD": shim, "LINED_KILL_AT": str(step),
               "LINED_KILL_IN": ":".join(os.path.join(folder, name) for name in ("a.txt", ".lined-", "#"))
                                + ":" + state + "/lined/saves"}
        env.update(extra_env or {})
        killed, said = run(binary, folder, commands, env, as_nobody)
        try:
            if not killed:
                return
            yield folder, state
        finally:
            shutil.rmtree(top, ignore_errors=True)
        step += 1


def in_place(binary, shim, size_mb, as_nobody):
    old = text_of(size_mb).encode()
    commands = 'load a.txt\ninsert 1:1 "NEW "\nsave\n'

    def lay_down(folder):
        path = os.path.join(folder, "a.txt")
        with open(path, "wb") as f:
            f.write(old)
        if as_nobody:
            os.chown(path, NOBODY.pw_uid, NOBODY.pw_gid)
        else:
            os.link(path, os.path.join(folder, "other"))

    # The text a save that gets to its end writes.
    top = tempfile.mkdtemp(prefix="lined-kills.")
    os.chmod(top, 0o755)
    state = os.path.join(top, "state")
    os.mkdir(state)
    os.chown(state, NOBODY.pw_uid, NOBODY.pw_gid)
    lay_down(top)
    run(binary, top, commands, {"XDG_STATE_HOME": state}, as_nobody)
    new = read(os.path.join(top, "a.txt"))
    shutil.rmtree(top, ignore_errors=True)

    kills = torn = lost = copies = 0
    for folder, state in kill_loop(binary, shim, lay_down, commands, as_nobody):
        kills += 1
        file = read(os.path.join(folder, "a.txt"))
        if file not in (old, new):
            torn += 1
        said = first_words_at_a_terminal(binary, folder, dict(os.environ, XDG_STATE_HOME=state),
                                         become_nobody if as_nobody else None)
        if file not in (old, new) and not any(read(p) == new for p in named_recovery_files(said)):
            lost += 1
        saves = os.path.join(state, "lined", "saves")
        copies += len(os.listdir(saves)) if os.path.isdir(saves) else 0
    return f"kills {kills:3}  torn {torn:3}  lost {lost:3}  copies left {copies}"


def replacing(binary, shim, size_mb, unnamed):
    old = text_of(size_mb).encode()
    commands = 'load a.txt\nappend "more"\nsave\n'

    def lay_down(folder):
        with open(os.path.join(folder, "a.txt"), "wb") as f:
            f.write(old)

    extra = {} if unnamed else {"LINED_NO_UNNAMED_FILES": "1"}
    top = tempfile.mkdtemp(prefix="lined-kills.")
    lay_down(top)
    run(binary, top, commands, {"XDG_STATE_HOME": os.path.join(top, "state")})
    new = read(os.path.join(top, "a.txt"))
    shutil.rmtree(top, ignore_errors=True)

    kills = torn = left = after = 0
    for folder, state in kill_loop(binary, shim, lay_down, commands, extra_env=extra):
        kills += 1
        if read(os.path.join(folder, "a.txt")) not in (old, new):
            torn += 1
        left += len(hidden_in(folder))
        env = {"XDG_STATE_HOME": state, "LD_PRELOAD": shim}
        env.update(extra)
        run(binary, folder, "", env)
        after += len(hidden_in(folder))
    return f"kills {kills:3}  torn {torn:3}  hidden files left {left}, after the next start {after}"


FULL_DISK = r"""
set -e
d=$(mktemp -d /tmp/lined-full.XXXXXX)
mount -t tmpfs -o size=1m tmpfs "$d"
seq 1 20000 > "$d/a.txt"
ln "$d/a.txt" "$d/other"
cp "$d/a.txt" "$d.before"
dd if=/dev/zero of="$d/filler" bs=4k 2>/dev/null || true
long=$(head -c 8192 /dev/zero | tr '\0' n)
printf 'load a.txt\ninsert 1:1 "%s"\nsave\n' "$long" |
  (cd "$d" && XDG_STATE_HOME="$d.state" LD_PRELOAD="$SHIM" LINED_FAIL_CALL=fallocate:95 "$BINARY") |
  grep -o 'no space left on device' | head -1 || true
cmp -s "$d/a.txt" "$d.before" && echo file unchanged || echo file changed
rm -rf "$d.before" "$d.state"
umount "$d"; rmdir "$d"
"""


def full_disk(binary, shim):
    """An in-place save of a longer text on a full tmpfs where fallocate is unsupported."""
    env = dict(os.environ, BINARY=binary, SHIM=shim)
    out = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", FULL_DISK],
                         capture_output=True, text=True, env=env)
    return " ".join(out.stdout.split()) or out.stderr.strip()


def main():
    binary, shim = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    sizes = [int(s) for s in sys.argv[3:]] or [9, 60]
    for size in sizes:
        print(f"in place, two hard links, {size} MB:        {in_place(binary, shim, size, False)}", flush=True)
        print(f"in place, nobody, unwritable dir, {size} MB: {in_place(binary, shim, size, True)}", flush=True)
        print(f"replaced, unnamed files, {size} MB:         {replacing(binary, shim, size, True)}", flush=True)
        print(f"replaced, no unnamed files, {size} MB:      {replacing(binary, shim, size, False)}", flush=True)
    print(f"in place on a full disk, no fallocate:      {full_disk(binary, shim)}", flush=True)


if __name__ == "__main__":
    main()
