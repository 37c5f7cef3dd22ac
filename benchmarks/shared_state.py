#!/usr/bin/env python3
"""Whether editors sharing one state folder ever see each other.

Runs random sessions of the editor in pairs, each session in a directory of
its own: a session is two runs of a random script through a pipe, the
second restoring what the first stored; a run ends as its input ends (an
exit among its lines, or none), or once every line is answered, by SIGTERM
or by SIGKILL. Each pair runs three ways: each
session alone, with a state folder of its own; the two sessions one run
after another (A1, B1, A2, B2) sharing one state folder; and both sessions
at once sharing one. A session counts as changed when what a run printed,
or what its directory holds afterwards (every file's bytes), differs from
the session alone.

    benchmarks/shared_state.py BINARY [SESSIONS] [SEED]

Prints, for each way of sharing, how many sessions of SESSIONS changed, and
the first few differences.
"""
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

FILES = ["a.txt", "b.txt", "sub/c.txt", "new.txt"]
# A command log's time stamps, which differ from run to run.
STAMP = re.compile(rb"\d{8} \d\d:\d\d:\d\d")


def random_script(rng):
    lines = []
    for _ in range(rng.randint(1, 12)):
        f = rng.choice(FILES)
        kind = rng.random()
        if kind < 0.2:
            lines.append(f"load {f}")
        elif kind < 0.27:
            lines.append(f"init {f}" + (" with-log" if rng.random() < 0.3 else ""))
        elif kind < 0.32:
            lines.append(f"edit {f}")
        elif kind < 0.5:
            lines.append(f'append "{rng.choice(["x", "line two", "中文"])}"')
        elif kind < 0.57:
            lines.append('insert 1:1 "y"')
        elif kind < 0.62:
            lines.append("delete 1:1 1")
        elif kind < 0.66:
            lines.append('replace 1:1 1 "z"')
        elif kind < 0.72:
            lines.append(rng.choice(["undo", "redo"]))
        elif kind < 0.8:
            lines.append(rng.choice(["save", "save all", f"save {f}"]))
        elif kind < 0.86:
            lines.append(rng.choice(["close", f"close {f}"]))
            if rng.random() < 0.6:
                lines.append(rng.choice(["y", "n"]))
        elif kind < 0.92:
            lines.append(rng.choice(["show", "editor-list"]))
        else:
            lines.append("dir-tree")
    ending = rng.random()
    if ending < 0.35:
        lines.append("exit")
        lines.extend(rng.choice(["y", "n"]) for _ in range(rng.randint(0, 4)))
        ending = "input ends"
    elif ending < 0.75:
        ending = "input ends"  # at a prompt or at a question
    elif ending < 0.9:
        ending = "SIGTERM"
    else:
        ending = "SIGKILL"
    return {"script": "".join(line + "\n" for line in lines), "ending": ending}


def random_session(rng):
    files = {}
    for name in ("a.txt", "b.txt"):
        if rng.random() < 0.7:
            files[name] = rng.choice(["one\ntwo\n", "alpha", "", "x\n"])
    # Then a start with nothing to do: what a kill -9 left is made recovery
    # files by every start, wherever it runs, so the directories are
    # compared once a start has run in each.
    return {"files": files, "runs": [random_script(rng), random_script(rng), {"script": "", "ending": "input ends"}]}


def lay_down(directory, session):
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)
    for name, text in session["files"].items():
        with open(os.path.join(directory, name), "w") as f:
            f.write(text)


def snapshot(directory):
    """Every file under directory (relative path: bytes), and every directory."""
    seen = {}
    for root, dirs, names in os.walk(directory):
        for d in dirs:
            seen[os.path.relpath(os.path.join(root, d), directory) + "/"] = b""
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                seen[os.path.relpath(path, directory)] = STAMP.sub(b"TS", f.read())
    return seen


# Sent after the script of a run ended by a signal: an answer, should a
# question be waiting, then a command whose error says the script is done.
MARKER = "n\nedit END-OF-SCRIPT\n"


def run(binary, directory, state_home, one):
    """Runs one script; its whole output. A run ended by a signal gets it once
    every command has been answered."""
    env = {"PATH": "/usr/bin:/bin", "HOME": state_home, "XDG_STATE_HOME": state_home}
    proc = subprocess.Popen([binary], cwd=directory, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    if one["ending"] == "input ends":
        out, _ = proc.communicate(one["script"].encode(), timeout=120)
        return out
    proc.stdin.write((one["script"] + MARKER).encode())
    proc.stdin.flush()
    out = b""
    while b"END-OF-SCRIPT" not in out:
        piece = os.read(proc.stdout.fileno(), 65536)
        if not piece:
            break
        out += piece
    while not out.endswith(b"> "):
        piece = os.read(proc.stdout.fileno(), 65536)
        if not piece:
            break
        out += piece
    proc.send_signal(signal.SIGTERM if one["ending"] == "SIGTERM" else signal.SIGKILL)
    rest, _ = proc.communicate(timeout=120)
    proc.stdin.close()
    return out + rest


def normalize(text, places):
    for path, name in places:
        text = text.replace(path.encode(), name.encode())
    return STAMP.sub(b"TS", text)


class Pair:
    def __init__(self, binary, root, a, b):
        self.binary = binary
        self.dirs = [os.path.join(root, "one"), os.path.join(root, "two")]
        self.states = [os.path.join(root, "state-one"), os.path.join(root, "state-two")]
        self.shared = os.path.join(root, "state-shared")
        self.sessions = [a, b]
        self.places = [(self.dirs[0], "{ONE}"), (self.dirs[1], "{TWO}"), (self.states[0], "{STATE}"),
                       (self.states[1], "{STATE}"), (self.shared, "{STATE}")]

    def reset(self):
        for d in self.states + [self.shared]:
            shutil.rmtree(d, ignore_errors=True)
            os.makedirs(d)
        for d, s in zip(self.dirs, self.sessions):
            lay_down(d, s)

    def result(self, outputs):
        return [(tuple(normalize(o, self.places) for o in outs), snapshot(d)) for outs, d in zip(outputs, self.dirs)]

    def alone(self):
        self.reset()
        outputs = [[], []]
        for i in (0, 1):
            for one in self.sessions[i]["runs"]:
                outputs[i].append(run(self.binary, self.dirs[i], self.states[i], one))
        return self.result(outputs)

    def in_turn(self):
        self.reset()
        outputs = [[], []]
        for n in (0, 1, 2):
            for i in (0, 1):
                outputs[i].append(run(self.binary, self.dirs[i], self.shared, self.sessions[i]["runs"][n]))
        return self.result(outputs)

    def at_once(self):
        self.reset()
        outputs = [[], []]
        for n in (0, 1, 2):
            threads = [threading.Thread(target=lambda i=i: outputs[i].append(
                run(self.binary, self.dirs[i], self.shared, self.sessions[i]["runs"][n]))) for i in (0, 1)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
        return self.result(outputs)


def text(data):
    return None if data is None else data.decode(errors="replace")


def describe(session, alone, shared):
    (out_alone, dir_alone), (out_shared, dir_shared) = alone, shared
    lines = []
    for n, (x, y) in enumerate(zip(out_alone, out_shared)):
        if x != y:
            lines.append(f"  run {n + 1} printed {text(y)!r}\n    alone {text(x)!r}")
    for name in sorted(set(dir_alone) | set(dir_shared)):
        if dir_alone.get(name) != dir_shared.get(name):
            lines.append(f"  {name}: {text(dir_shared.get(name))!r}, alone {text(dir_alone.get(name))!r}")
    return "  runs " + repr(session["runs"]) + "\n" + "\n".join(lines)


def main():
    binary = os.path.abspath(sys.argv[1])
    sessions = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 28)
    root = tempfile.mkdtemp(prefix="lined-shared.")
    changed = {"in turn": 0, "at once": 0}
    examples = {"in turn": [], "at once": []}
    try:
        for _ in range(sessions // 2):
            pair = Pair(binary, root, random_session(rng), random_session(rng))
            alone = pair.alone()
            for way, run in (("in turn", pair.in_turn), ("at once", pair.at_once)):
                shared = run()
                for i in (0, 1):
                    if shared[i] != alone[i]:
                        changed[way] += 1
                        if len(examples[way]) < 3:
                            examples[way].append(describe(pair.sessions[i], alone[i], shared[i]))
    finally:
        shutil.rmtree(root, ignore_errors=True)
    for way in ("in turn", "at once"):
        print(f"{way}: {changed[way]} of {sessions // 2 * 2} sessions changed by sharing the state folder")
        for example in examples[way]:
            print(example)


if __name__ == "__main__":
    main()
