#!/usr/bin/env python3
"""What the journals keep when things go wrong, build by build.

Runs each build of the editor through the failures that journals must
survive, as real processes, and prints one table: edits kept after each kind
of failure, and how starts fare with what was planted in the state folder.
Run as root (tmpfs mounts, other users, file owners).

    benchmarks/journal_failures.py BUILD/tests/libfailing_calls.so BINARY...

The library is the one the tests preload (tests/support/failing_calls.cpp);
it is scaffolding, the same for every build. Each case says what it counts:
  full disk N MiB   edits acknowledged before the journal warning, and how
                    many of them the next start brought back (the disk still
                    full), after a kill -9 right after the warning
  long path         starts that ended on a signal, of 3, after a kill -9 of
                    an editor that saved a 60 KB path; the same with a
                    journal planted that names such a path
  planted files     whether a journal or a record planted by nobody was used
                    (made a recovery file, or named) at root's start
  group             recovery files (at SIGTERM and from a journal) that a
                    member of a group the file shuts out could read
  exit n ^C kill    edits of the buffer answered no that came back
  save killed       starts, of 2, that said 无法重建未保存的修改 after a save of
                    a 9 MiB file killed before its journal went
  record fails      journals left after a start whose record sync failed
  look and start    whether a start recovered an orphan while another editor
                    looked at its journals
  ctrl-z            syncs made between the last edit and the stop
  ulimit -n 64      buffers of 100 that came back after a kill -9
"""
import os
import pty
import pwd
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

from terminal_start import first_words_at_a_terminal

NOBODY = pwd.getpwnam("nobody")
NOGROUP = NOBODY.pw_gid
MEMBER = 61009  # a user of the editor's group only

SHIM = None


class Scratch:
    """A scratch folder and, beside it, the state home of its editors."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="lined-figures.")
        self.home = self.dir + ".state"
        self.state = self.home + "/lined"
        self.mounted = False

    def mount(self, mib):
        os.makedirs(self.home, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={mib}m,mode=0755", "tmpfs", self.home], check=True)
        self.mounted = True

    def path(self, name):
        return os.path.join(self.dir, name)

    def env(self, **more):
        env = dict(os.environ, XDG_STATE_HOME=self.home)
        env.update(more)
        return env

    def close(self):
        if self.mounted:
            subprocess.run(["umount", "-l", self.home])
        shutil.rmtree(self.dir, ignore_errors=True)
        shutil.rmtree(self.home, ignore_errors=True)


def preloaded(**more):
    return dict(LD_PRELOAD=SHIM, **more)


def start(binary, scratch, commands="", env=None, preexec=None):
    """Runs a start to its end on commands; (return code, output)."""
    proc = subprocess.run([binary], input=commands.encode(), cwd=scratch.dir, env=env or scratch.env(),
                          capture_output=True, preexec_fn=preexec)
    return proc.returncode, proc.stdout.decode(errors="replace")


def killed_after(binary, scratch, commands, env=None, preexec=None):
    """Sends commands, waits until each is answered, kills -9; the output."""
    proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, cwd=scratch.dir,
                            env=env or scratch.env(), preexec_fn=preexec)
    proc.stdin.write(commands.encode())
    proc.stdin.flush()
    wanted = commands.count("\n") + 1
    out = b""
    while out.count(b"> ") < wanted:
        chunk = os.read(proc.stdout.fileno(), 65536)
        if not chunk:
            break
        out += chunk
    proc.kill()
    proc.wait()
    return out.decode(errors="replace")


def lines_of(text):
    return text.split("\n")


# --- The cases ---

def full_disk(binary, mib):
    s = Scratch()
    try:
        s.mount(mib)
        with open(s.path("a.txt"), "w") as f:
            f.write("base")
        filling = "x" * 1000
        commands = "load a.txt\n" + "".join(f'append "{i} {filling}"\n' for i in range(1, 1200 * mib))
        proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, cwd=s.dir, env=s.env())
        writer = threading.Thread(target=lambda: (proc.stdin.write(commands.encode()), proc.stdin.close()))
        writer.daemon = True
        writer.start()
        out = b""
        while b"[journal warning]" not in out:
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                break
            out += chunk
        proc.kill()
        proc.wait()
        said = out.decode(errors="replace")
        acknowledged = said[:said.find("[journal warning]")].count("已追加")
        start(binary, s)
        try:
            with open(s.path("a.txt.save")) as f:
                kept = len(lines_of(f.read())) - 1
        except OSError:
            kept = 0
        return f"{kept} of {acknowledged}"
    finally:
        s.close()


def long_path(binary, planted):
    s = Scratch()
    try:
        deep = "a/" * 30000 + "x.txt"
        if planted:
            os.makedirs(s.state + "/journals", mode=0o700)
            with open(s.state + "/journals/0000000000000000-1.planted-1.journal", "wb") as f:
                f.write(journal_bytes(os.path.join(s.dir, deep), ["planted"], "text"))
        else:
            killed_after(binary, s, f"init {deep}\nappend \"kept\"\nsave\n")
        crashed = sum(1 for _ in range(3) if start(binary, s)[0] < 0)
        return f"{crashed} of 3 starts ended on a signal"
    finally:
        s.close()


def journal_bytes(path, lines, appended):
    """A journal of the first version: every build reads it."""
    import struct

    def record(kind, payload):
        head = struct.pack("<IIQ", ord(kind), 0, len(payload))
        return head + payload + struct.pack("<Q", xxh3(head + payload))

    lines_payload = struct.pack("<Q", len(lines)) + b"".join(struct.pack("<Q", len(l)) + l.encode() for l in lines)
    return (b"LINEDJNL" + struct.pack("<II", 1, 0) + record("P", path.encode()) + record("L", lines_payload)
            + record("A", appended.encode()))


def xxh3(data):
    """XXH3-64 of data, by the library the editor uses."""
    import ctypes
    lib = ctypes.CDLL("libxxhash.so.0")
    lib.XXH3_64bits.restype = ctypes.c_uint64
    lib.XXH3_64bits.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    return lib.XXH3_64bits(data, len(data))


def planted(binary, variant):
    s = Scratch()
    try:
        with open(s.path("victim.txt"), "w") as f:
            f.write("mine")
        with open(s.path("named.txt.save"), "w") as f:
            f.write("mine too")
        os.makedirs(s.state + "/journals", mode=0o700)
        journal = s.state + "/journals/0000000000000000-1.planted-1.journal"
        with open(journal, "wb") as f:
            f.write(journal_bytes(s.path("victim.txt"), ["planted"], "x"))
        with open(s.state + "/recovery-files", "wb") as f:
            f.write(s.path("named.txt.save").encode() + b"\0")
        for name in (journal, s.state + "/recovery-files"):
            os.chown(name, NOBODY.pw_uid, NOGROUP)
        if variant == "folder of nobody":
            os.chown(s.state, NOBODY.pw_uid, NOGROUP)
        elif variant == "folder 0777":
            os.chmod(s.state, 0o777)
        said = first_words_at_a_terminal(binary, s.dir, s.env())
        used = os.path.exists(s.path("victim.txt.save")) or "named.txt.save" in said
        return "used" if used else "not used"
    finally:
        s.close()


def become(uid, gid):
    def switch():
        os.setgroups([])
        os.setgid(gid)
        os.setuid(uid)
    return switch


def readable_by(path, uid, gid):
    return subprocess.run(["cat", path], preexec_fn=become(uid, gid), capture_output=True).returncode == 0


def group(binary):
    opened = 0
    for as_nobody in (True, False):
        for killed in (False, True):
            s = Scratch()
            try:
                os.chmod(s.dir, 0o777)
                file = s.path("a.txt")
                with open(file, "w") as f:
                    f.write("text")
                os.chown(file, NOBODY.pw_uid, 0 if as_nobody else NOGROUP)
                os.chmod(file, 0o640)
                preexec = become(NOBODY.pw_uid, NOGROUP) if as_nobody else None
                editor_group = NOGROUP if as_nobody else 0
                commands = "load a.txt\nappend \"more\"\n"
                if killed:
                    killed_after(binary, s, commands, preexec=preexec)
                    start(binary, s, preexec=preexec)
                else:
                    proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, cwd=s.dir,
                                            env=s.env(), preexec_fn=preexec)
                    proc.stdin.write(commands.encode())
                    proc.stdin.flush()
                    out = b""
                    while out.count(b"> ") < 3:
                        out += os.read(proc.stdout.fileno(), 65536)
                    proc.terminate()
                    proc.communicate()
                if os.path.exists(file + ".save") and readable_by(file + ".save", MEMBER, editor_group):
                    opened += 1
            finally:
                s.close()
    return f"{opened} of 4 readable"


class Terminal:
    """The editor on a pseudo-terminal; as a job (in a process group of its
    own, which Ctrl-Z stops, the stop said on the terminal as "[stopped]"),
    or directly."""

    def __init__(self, binary, scratch, env, job=False):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(scratch.dir)
            env = dict(env, TERM="xterm")
            if not job:
                os.execve(binary, [binary], env)
            signal.signal(signal.SIGTTOU, signal.SIG_IGN)
            go_read, go_write = os.pipe()
            editor = os.fork()
            if editor == 0:
                os.setpgid(0, 0)
                signal.signal(signal.SIGTTOU, signal.SIG_DFL)
                os.read(go_read, 1)
                os.execve(binary, [binary], env)
            os.setpgid(editor, editor)
            os.tcsetpgrp(0, editor)
            os.write(go_write, b"g")
            _, status = os.waitpid(editor, os.WUNTRACED)
            if os.WIFSTOPPED(status):
                os.write(1, b"[stopped]\n")
                os.kill(editor, signal.SIGKILL)
            os._exit(0)
        self.out = b""

    def wait_for(self, text):
        text = text.encode()
        while text not in self.out:
            ready, _, _ = select.select([self.fd], [], [], 60)
            if not ready:
                return False
            try:
                self.out += os.read(self.fd, 65536)
            except OSError:
                return False
        self.out = self.out[self.out.index(text) + len(text):]
        return True

    def type(self, keys):
        os.write(self.fd, keys.encode())

    def kill(self):
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)


def exit_no_ctrl_c(binary):
    s = Scratch()
    try:
        for name in ("a.txt", "b.txt"):
            with open(s.path(name), "w") as f:
                f.write(name)
        term = Terminal(binary, s, s.env())
        term.wait_for("> ")
        for name in ("a.txt", "b.txt"):
            term.type(f"load {name}\r")
            term.wait_for("已加载")
            term.type('append "more"\r')
            term.wait_for("已追加")
        term.type("exit\r")
        term.wait_for("[" + s.path("a.txt") + "]: ")
        term.type("n\r")
        term.wait_for("[" + s.path("b.txt") + "]: ")
        term.type("\x03")
        term.wait_for("已取消")
        term.wait_for("> ")
        term.kill()
        start(binary, s)
        return "1 of 1" if os.path.exists(s.path("a.txt.save")) else "0 of 1"
    finally:
        s.close()


def save_killed(binary):
    s = Scratch()
    try:
        file = s.path("big.txt")
        with open(file, "w") as f:
            i = 0
            while f.tell() < 9 << 20:
                f.write(f"line {i} of a large file\n")
                i += 1
        # The name of this file's journals, learnt from an editor that keeps one.
        killed_after(binary, s, "load big.txt\nappend \"x\"\n")
        prefix = os.listdir(s.state + "/journals")[0][:17]
        start(binary, s)
        for name in os.listdir(s.dir):
            if name.endswith(".save"):
                os.unlink(s.path(name))
        env = s.env(**preloaded(LINED_KILL_AT="1", LINED_KILL_CALLS="unlink",
                                LINED_KILL_IN=s.state + "/journals/" + prefix))
        start(binary, s, 'load big.txt\ninsert 1:1 "first "\nappend "last"\nsave\n', env=env)
        alarms = sum(1 for _ in range(2) if "无法重建未保存的修改" in first_words_at_a_terminal(binary, s.dir, s.env()))
        return f"{alarms} of 2"
    finally:
        s.close()


def record_fails(binary):
    s = Scratch()
    try:
        with open(s.path("a.txt"), "w") as f:
            f.write("a")
        killed_after(binary, s, "load a.txt\nappend \"b\"\n")
        start(binary, s, env=s.env(**preloaded(LINED_FAIL_CALL="fdatasync:5")))
        return f"{len(os.listdir(s.state + '/journals'))} journal(s) kept"
    finally:
        s.close()


def look_and_start(binary):
    s = Scratch()
    try:
        with open(s.path("a.txt"), "w") as f:
            f.write("a")
        looking = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, cwd=s.dir,
                                   env=s.env(**preloaded(LINED_STOP_AFTER_FLOCK_IN=s.state + "/")))
        os.read(looking.stdout.fileno(), 4096)
        killed_after(binary, s, "load a.txt\nappend \"b\"\n")
        looking.stdin.write(b"load a.txt\n")
        looking.stdin.flush()
        os.waitid(os.P_PID, looking.pid, os.WSTOPPED | os.WNOWAIT)
        said = first_words_at_a_terminal(binary, s.dir, s.env())
        looking.send_signal(signal.SIGCONT)
        looking.kill()
        looking.wait()
        return "recovered" if "a.txt.save" in said else "skipped"
    finally:
        s.close()


def ctrl_z(binary):
    s = Scratch()
    try:
        fifo = s.path("syncs")
        os.mkfifo(fifo)
        told = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        with open(s.path("a.txt"), "w") as f:
            f.write("a")
        term = Terminal(binary, s, s.env(**preloaded(LINED_TELL_SYNCS=fifo)), job=True)
        term.wait_for("> ")
        term.type("load a.txt\r")
        term.wait_for("> ")
        term.type('append "b"\r')
        term.wait_for("已追加")
        term.wait_for("> ")
        try:
            while os.read(told, 65536):
                pass
        except BlockingIOError:
            pass
        term.type("\x1a")
        term.wait_for("[stopped]")
        # Told before the stop, if at all: the report comes after it.
        try:
            syncs = os.read(told, 65536).count(b"\n")
        except BlockingIOError:
            syncs = 0
        os.waitpid(term.pid, 0)
        os.close(told)
        return f"{syncs} before the stop"
    finally:
        s.close()


def low_limit(binary):
    s = Scratch()
    try:
        import resource

        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
        commands = "".join(f"init f{i}.txt\nappend \"text {i}\"\n" for i in range(100))
        killed_after(binary, s, commands, preexec=limit)
        start(binary, s)
        return f"{sum(1 for n in os.listdir(s.dir) if n.endswith('.txt.save'))} of 100"
    finally:
        s.close()


CASES = [
    ("full disk 3 MiB", lambda b: full_disk(b, 3)),
    ("full disk 8 MiB", lambda b: full_disk(b, 8)),
    ("long path, saved", lambda b: long_path(b, False)),
    ("long path, planted journal", lambda b: long_path(b, True)),
    ("planted: folder of nobody", lambda b: planted(b, "folder of nobody")),
    ("planted: folder 0777", lambda b: planted(b, "folder 0777")),
    ("planted: nobody's files", lambda b: planted(b, "files of nobody")),
    ("group", group),
    ("exit n ^C kill", exit_no_ctrl_c),
    ("save killed", save_killed),
    ("record fails", record_fails),
    ("look and start", look_and_start),
    ("ctrl-z", ctrl_z),
    ("ulimit -n 64", low_limit),
]


def main():
    global SHIM
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    SHIM = os.path.abspath(sys.argv[1])
    binaries = [os.path.abspath(b) for b in sys.argv[2:]]
    print("| case | " + " | ".join(binaries) + " |")
    print("|---|" + "---|" * len(binaries))
    for name, case in CASES:
        results = []
        for binary in binaries:
            try:
                results.append(case(binary))
            except Exception as failed:  # a case that cannot run says so and the rest go on
                results.append(f"(failed: {failed})")
        print(f"| {name} | " + " | ".join(results) + " |", flush=True)


if __name__ == "__main__":
    main()
