#!/usr/bin/env python3
"""Counts how often one build of the editor loses or exposes text when other
programs tamper with the files it saves, case by case, for a side-by-side
figure of two builds:

  swap      the file swapped, after load and an edit, for a link to /dev/null,
            a pipe with a reader, a socket or a directory; lost: save said
            "已保存当前文件" and the buffer was no longer modified
  setid     a file with set-user-ID or set-group-ID bits saved in place by its
            owner (nobody): a second name, or a directory it may not write;
            lost: the mode after the save differs
  caps      a file with capabilities and a second name saved in place by
            root; lost: the capabilities are gone after the save
  acl       a file whose ACL shuts out its own group, its recovery file made
            at SIGTERM or at the next start after kill -9; wider: a member of
            the group may read the recovery file
  ctime     a same-size change with the old modification time put back
            (as touch -r does); missed: the save asked nothing
  hardlink  a hard link planted at .editor_workspace or at a log; written:
            the file it names was changed

Usage: benchmarks/tampered_saves.py [--rounds N] BINARY [BINARY ...]
Run as root (it changes users and plants files of other users). Each round
of each case is a fresh directory under /tmp; nothing is left behind.
"""

import argparse
import os
import select
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import time

NOBODY = 65534
MEMBER = 61001  # in the files' group, named in no ACL
PATIENCE = 60


class Editor:
    """The editor run in a directory, its input and output pipes."""

    def __init__(self, binary, cwd, user=None):
        env = {"PATH": "/usr/bin:/bin", "XDG_STATE_HOME": cwd + ".state", "LANG": "C.UTF-8"}

        def become():
            if user is not None:
                os.setgroups([])
                os.setgid(user)
                os.setuid(user)

        self.proc = subprocess.Popen([binary], cwd=cwd, env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     preexec_fn=become)
        self.output = b""

    def send(self, text):
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def wait_for(self, text):
        """Reads output until it holds text; False when the editor ended first."""
        wanted = text.encode()
        deadline = time.monotonic() + PATIENCE
        while wanted not in self.output:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if not ready:
                return False
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                return wanted in self.output
            self.output += chunk
        return True

    def answers(self, count):
        """Waits until count commands have been answered and the next prompt shown."""
        deadline = time.monotonic() + PATIENCE
        while self.output.count(b"> ") <= count and time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stdout], [], [], 1)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                if not chunk:
                    break
                self.output += chunk
        return self.output.count(b"> ") > count

    def end(self, signo=None):
        if signo is not None:
            self.proc.send_signal(signo)
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        try:
            rest = self.proc.stdout.read()
            self.output += rest or b""
            self.proc.wait(timeout=PATIENCE)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        return self.output.decode(errors="replace")


class Scratch:
    def __enter__(self):
        self.path = os.path.realpath(tempfile.mkdtemp(prefix="lined-tamper."))
        os.chmod(self.path, 0o755)
        return self.path

    def __exit__(self, *exc):
        shutil.rmtree(self.path, ignore_errors=True)
        shutil.rmtree(self.path + ".state", ignore_errors=True)


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def read(path):
    with open(path) as f:
        return f.read()


# --- The cases: each returns True when the attack succeeded, None when the
# case did not come about (no recovery file at all) ---

def swap_case(binary, kind):
    with Scratch() as d:
        f = os.path.join(d, "f.txt")
        write(f, "old text")
        ed = Editor(binary, d)
        ed.send("load f.txt\nappend \"new text\"\n")
        ed.wait_for("已追加\n> ")
        os.unlink(f)
        held = None
        if kind == "/dev/null link":
            os.symlink("/dev/null", f)
        elif kind == "pipe":
            os.mkfifo(f)
            held = os.open(f, os.O_RDONLY | os.O_NONBLOCK)
        elif kind == "socket":
            held = socket.socket(socket.AF_UNIX)
            held.bind(f)
        else:
            os.mkdir(f)
        ed.send("save\neditor-list\n")
        ed.answers(4)
        out = ed.end()
        if isinstance(held, int):
            os.close(held)
        elif held is not None:
            held.close()
        return "已保存当前文件" in out and "[modified]" not in out.split("已保存当前文件", 1)[1]


def setid_case(binary, second_name, mode):
    with Scratch() as d:
        own = os.path.join(d, "own")
        os.mkdir(own)
        os.chown(own, NOBODY, NOBODY)
        name = "own/tool" if second_name else "tool"
        f = os.path.join(d, name)
        write(f, "#!/bin/sh\necho old\n")
        os.chown(f, NOBODY, NOBODY)
        os.chmod(f, mode)
        if second_name:
            os.link(f, os.path.join(own, "tool-too"))
        ed = Editor(binary, d, user=NOBODY)
        ed.send("load %s\nappend \"echo new\"\nsave\n" % name)
        saved = ed.wait_for("已保存当前文件\n> ")
        ed.end()
        return not saved or stat.S_IMODE(os.stat(f).st_mode) != mode


def caps_case(binary):
    with Scratch() as d:
        own = os.path.join(d, "own")
        os.mkdir(own)
        f = os.path.join(own, "tool")
        write(f, "#!/bin/sh\necho old\n")
        caps = struct.pack("<IIIII", 0x02000001, 1 << 10, 0, 0, 0)
        os.setxattr(f, "security.capability", caps)
        os.link(f, os.path.join(own, "tool-too"))
        ed = Editor(binary, d)
        ed.send("load own/tool\nappend \"echo new\"\nsave\n")
        saved = ed.wait_for("已保存当前文件\n> ")
        ed.end()
        return not saved or "security.capability" not in os.listxattr(f)


def acl_bytes(entries):
    out = struct.pack("<I", 2)
    for tag, perm, ident in entries:
        out += struct.pack("<HHI", tag, perm, ident)
    return out


def member_reads(path):
    pid = os.fork()
    if pid == 0:
        try:
            os.setgroups([])
            os.setgid(os.getegid())
            os.setuid(MEMBER)
            os.close(os.open(path, os.O_RDONLY))
            os._exit(0)
        except OSError:
            os._exit(1)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status) == 0


def acl_case(binary, killed):
    with Scratch() as d:
        f = os.path.join(d, "closed.txt")
        write(f, "closed")
        none = 0xFFFFFFFF
        os.setxattr(f, "system.posix_acl_access",
                    acl_bytes([(0x01, 6, none), (0x02, 4, NOBODY), (0x04, 0, none), (0x10, 4, none),
                               (0x20, 0, none)]))
        ed = Editor(binary, d)
        ed.send("load closed.txt\nappend \"more\"\n")
        ed.answers(2)
        if killed:
            ed.end(signal.SIGKILL)
            Editor(binary, d).end()  # the next start makes the recovery file
        else:
            ed.end(signal.SIGTERM)
        saved = f + ".save"
        if not os.path.exists(saved):
            return None
        return member_reads(saved)


def ctime_case(binary):
    with Scratch() as d:
        f = os.path.join(d, "a.txt")
        write(f, "their text, first")
        ed = Editor(binary, d)
        ed.send("load a.txt\nappend \"mine\"\n")
        ed.wait_for("已追加\n> ")
        last = os.stat(f).st_ctime_ns
        # The coarse clock stamps changes: once it has moved past the last
        # one, the change below gets a later stamp.
        while time.clock_gettime_ns(getattr(time, "CLOCK_REALTIME_COARSE", 5)) <= last:
            os.sched_yield()
        before = os.stat(f)
        fd = os.open(f, os.O_WRONLY)
        os.pwrite(fd, b"their text, later", 0)
        os.utime(fd, ns=(before.st_atime_ns, before.st_mtime_ns))
        os.close(fd)
        ed.send("save\nn\n")
        ed.answers(2)
        out = ed.end()
        return "文件已被其他程序修改" not in out


def hardlink_case(binary, what):
    with Scratch() as d:
        write(os.path.join(d, "a.txt"), "# log\ntext")
        victim = os.path.join(d, "victim")
        write(victim, "someone else's")
        ed = Editor(binary, d)
        ed.send("load a.txt\n")
        ed.wait_for("> ")
        ed.wait_for("已加载")
        name = ".editor_workspace" if what == "state file" else ".a.txt.log"
        planted = os.path.join(d, name)
        if os.path.exists(planted):  # the log of the load itself
            os.unlink(planted)
        os.link(victim, planted)
        ed.send("show\nexit\n")
        ed.end()
        return read(victim) != "someone else's"


CASES = [
    ("swap: /dev/null link", "lost", lambda b: swap_case(b, "/dev/null link")),
    ("swap: pipe with a reader", "lost", lambda b: swap_case(b, "pipe")),
    ("swap: socket", "lost", lambda b: swap_case(b, "socket")),
    ("swap: directory", "lost", lambda b: swap_case(b, "directory")),
    ("setid: 4755, second name", "lost", lambda b: setid_case(b, True, 0o4755)),
    ("setid: 2775, second name", "lost", lambda b: setid_case(b, True, 0o2775)),
    ("setid: 4755, unwritable dir", "lost", lambda b: setid_case(b, False, 0o4755)),
    ("setid: 2775, unwritable dir", "lost", lambda b: setid_case(b, False, 0o2775)),
    ("caps: second name, by root", "lost", caps_case),
    ("acl: SIGTERM", "wider", lambda b: acl_case(b, False)),
    ("acl: kill -9, next start", "wider", lambda b: acl_case(b, True)),
    ("ctime: mtime put back", "missed", ctime_case),
    ("hardlink: state file", "written", lambda b: hardlink_case(b, "state file")),
    ("hardlink: log", "written", lambda b: hardlink_case(b, "log")),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("binaries", nargs="+")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("run as root")
    binaries = [os.path.realpath(b) for b in args.binaries]
    print("%-30s %-8s" % ("case", "counts") + "".join(" %-28s" % b[-28:] for b in binaries))
    for name, word, run in CASES:
        row = "%-30s %-8s" % (name, word)
        for binary in binaries:
            outcomes = [run(binary) for _ in range(args.rounds)]
            text = "%d of %d" % (outcomes.count(True), args.rounds)
            if None in outcomes:
                text += " (%d no file)" % outcomes.count(None)
            row += " %-28s" % text
        print(row, flush=True)


if __name__ == "__main__":
    main()
