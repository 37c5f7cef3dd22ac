"""A start of the editor at a terminal, for the figure scripts beside it."""
import os
import pty
import signal


def first_words_at_a_terminal(binary, folder, env, preexec=None):
    """What a start at a terminal in folder says before its first prompt: a
    person's start, which names every recovery file not named yet (a
    script's start names only those of the files it restores)."""
    pid, master = pty.fork()
    if pid == 0:
        try:
            os.chdir(folder)
            if preexec:
                preexec()
            os.execve(binary, [binary], dict(env, TERM="xterm"))
        finally:
            os._exit(127)
    out = b""
    while b"> " not in out:
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    os.close(master)
    return out.split(b"> ")[0].replace(b"\r", b"").decode(errors="replace")
