#!/usr/bin/python3
"""The editor at a terminal as a person sees it.

Each test starts the built editor on a pseudo-terminal and feeds everything it
writes into a terminal screen model (pyte), then checks what the screen shows
after each key sequence: the text of the line being edited and the cursor's
column, and, once Enter is pressed, that the line the editor received is the
one the screen showed. Every wait ends as soon as the screen shows what it
should; the time limits are only there for a failure.

Usage: terminal_screen.py LINED_BINARY [unittest arguments]
"""

import fcntl
import os
import pty
import select
import shutil
import signal
import struct
import sys
import tempfile
import termios
import time
import unicodedata
import unittest

import pyte
from wcwidth import wcwidth

LINED = None
# Seconds; only a failing wait takes this long. CTest passes the one limit
# all the tests that run the editor share.
PATIENCE = float(os.environ.get("LINED_PATIENCE", "60"))

LEFT, RIGHT, UP, DOWN = "\x1b[D", "\x1b[C", "\x1b[A", "\x1b[B"
HOME, END, DELETE = "\x1b[H", "\x1b[F", "\x1b[3~"
CTRL_A, CTRL_C, CTRL_D, CTRL_E, CTRL_K, CTRL_R, CTRL_U, CTRL_W = (
    "\x01", "\x03", "\x04", "\x05", "\x0b", "\x12", "\x15", "\x17")
BACKSPACE, TAB, ENTER = "\x7f", "\t", "\r"
CLEAR = CTRL_E + CTRL_U  # the whole line erased


class Screen(pyte.Screen):
    """pyte's screen, but for a zero-width character, which a terminal joins
    to the character before it. pyte drops one that is no combining mark
    (ZWJ, a variation selector) and all that is drawn after it in the same
    write; and after a character in a row's last column it first wraps to
    the next row, where xterm and tmux join a combining mark to that last
    character, and at the start of a row it joins one to the row above,
    where tmux has nothing to join it to. So each is joined here as a
    terminal does, and the rest drawn."""

    def draw(self, data):
        start = 0
        for at, char in enumerate(data):
            if wcwidth(char) == 0 and char >= " ":
                super().draw(data[start:at])
                self._join(char)
                start = at + 1
        super().draw(data[start:])

    def _join(self, char):
        y, x = self.cursor.y, self.cursor.x
        # At the start of a row there is nothing to join to: tmux drops the
        # character (pyte would join it to the row above).
        if x == 0:
            return
        line = self.buffer[y]
        x -= 1
        # A wide character's second column is a stub: the character is before it.
        if x > 0 and line[x].data == "" and wcwidth(line[x - 1].data[:1] or " ") == 2:
            x -= 1
        line[x] = line[x]._replace(data=unicodedata.normalize("NFC", line[x].data + char))
        self.dirty.add(y)


class Editor:
    """The editor on a pseudo-terminal of rows x cols, with a screen model."""

    def __init__(self, directory, rows=24, cols=80, term="xterm-256color"):
        self.directory = directory
        pid, fd = pty.fork()
        if pid == 0:
            try:
                os.chdir(directory)
                fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
                # Nothing from the environment may change the keys or the
                # character type: a plain C locale, and init files that would
                # turn the keys into vi's and Tab into a character if read.
                # The state folder (journals, history) is the test's own.
                env = {"TERM": term, "LC_ALL": "C", "LANG": "C", "PATH": "/usr/bin:/bin",
                       "HOME": os.path.join(directory, "home"),
                       "XDG_STATE_HOME": os.path.join(directory, "home", ".local", "state"),
                       "INPUTRC": os.path.join(directory, "home", "inputrc")}
                os.execve(LINED, [LINED], env)
            finally:
                os._exit(127)
        self.pid, self.fd = pid, fd
        self.screen = Screen(cols, rows)
        self.stream = pyte.ByteStream(self.screen)
        self.output = b""
        self.ended = False

    def close(self):
        if not self.ended:
            try:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
            except OSError:
                pass
        os.close(self.fd)

    def type(self, keys):
        os.write(self.fd, keys.encode() if isinstance(keys, str) else keys)

    def _read(self, until):
        ready, _, _ = select.select([self.fd], [], [], max(0.0, until - time.monotonic()))
        if not ready:
            return
        try:
            data = os.read(self.fd, 65536)
        except OSError:
            data = b""
        if not data:
            raise AssertionError("the editor ended:\n" + self.picture())
        self.output += data
        self.stream.feed(data)

    def wait(self, check, what):
        """Reads the editor's output until check() holds."""
        deadline = time.monotonic() + PATIENCE
        while not check():
            if time.monotonic() > deadline:
                raise AssertionError("the screen never showed %s:\n%s" % (what, self.picture()))
            self._read(min(deadline, time.monotonic() + 0.5))

    def row(self, y=None):
        return self.screen.display[self.screen.cursor.y if y is None else y].rstrip()

    def cursor(self):
        return self.screen.cursor.x

    def wait_line(self, line, col):
        """Until the cursor's row shows line, the cursor at col. (The screen
        model joins a combining mark to its letter, and keeps no blanks at the
        end of a row.)"""
        shown = unicodedata.normalize("NFC", line).rstrip()
        self.wait(lambda: self.row() == shown and self.cursor() == col,
                  "%r with the cursor at column %d" % (line, col))

    def wait_text(self, text):
        self.wait(lambda: any(text in row for row in self.screen.display), repr(text))

    def wait_output(self, text):
        data = text.encode()
        self.wait(lambda: data in self.output, repr(text))

    def picture(self):
        rows = ["%2d|%s|" % (y, row.rstrip()) for y, row in enumerate(self.screen.display)]
        return "\n".join(rows) + "\ncursor at row %d, column %d" % (self.screen.cursor.y, self.screen.cursor.x)

    def run(self, command, answer):
        """Types a command line and waits for the editor's answer and the next prompt."""
        before = len(self.output)
        self.type(command + ENTER)
        self.wait(lambda: answer.encode() in self.output[before:] and self.row() == ">"
                  and self.cursor() == 2, "%r after %r" % (answer, command))

    def wait_end(self):
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                self.ended = True
                return status
            try:
                self._read(time.monotonic() + 0.1)
            except AssertionError:
                pass
        raise AssertionError("the editor did not end:\n" + self.picture())


def width(text):
    """The columns text takes on the screen model."""
    from wcwidth import wcswidth
    return wcswidth(text)


class ScreenTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="lined-screen.")
        home = os.path.join(self.dir, "home")
        os.mkdir(home)
        with open(os.path.join(home, ".inputrc"), "w") as f:
            f.write('set editing-mode vi\nTAB: self-insert\n"\\C-a": "INPUTRC"\n')
        with open(os.path.join(home, "inputrc"), "w") as f:
            f.write('"\\C-e": "INPUTRC"\nTAB: self-insert\n')
        self.editors = []

    def tearDown(self):
        for editor in self.editors:
            editor.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, **options):
        editor = Editor(self.dir, **options)
        self.editors.append(editor)
        editor.wait_line(">", 2)
        return editor

    def file(self, name, text=""):
        path = os.path.join(self.dir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        return path


class UnboundKeys(ScreenTest):
    """Keys with no job here insert nothing, whatever the terminal sends."""

    KEYS = [
        ("PageUp", "\x1b[5~"), ("PageDown", "\x1b[6~"), ("Insert", "\x1b[2~"),
        ("F1", "\x1bOP"), ("F2", "\x1bOQ"), ("F3", "\x1bOR"), ("F4", "\x1bOS"),
        ("F5", "\x1b[15~"), ("F6", "\x1b[17~"), ("F7", "\x1b[18~"), ("F8", "\x1b[19~"),
        ("F9", "\x1b[20~"), ("F10", "\x1b[21~"), ("F11", "\x1b[23~"), ("F12", "\x1b[24~"),
        ("Shift-F3", "\x1b[1;2R"), ("Ctrl-F5", "\x1b[15;5~"), ("Ctrl-PageUp", "\x1b[5;5~"),
        ("Shift-Up", "\x1b[1;2A"), ("Shift-Down", "\x1b[1;2B"), ("Ctrl-Up", "\x1b[1;5A"),
        ("Alt-Down", "\x1b[1;3B"), ("Shift-Tab", "\x1b[Z"), ("Linux console F1", "\x1b[[A"),
        ("focus in", "\x1b[I"), ("Alt-e acute", "\x1b\u00e9"), ("Alt-中", "\x1b\u4e2d"),
        ("keypad 5", "\x1b[E"), ("keypad Enter in application mode", "\x1bOM"),
    ]

    def test_each_key_in_the_middle_of_a_line_leaves_it_unchanged(self):
        for term in ("xterm-256color", "tmux-256color", "linux"):
            editor = self.start(term=term)
            for name, keys in self.KEYS:
                with self.subTest(term=term, key=name):
                    editor.type(CLEAR + "abcd" + LEFT + LEFT)
                    editor.wait_line("> abcd", 4)
                    editor.type(keys + "X")
                    editor.wait_line("> abXcd", 5)
            editor.type(CLEAR)
            editor.wait_line(">", 2)


class EditingKeys(ScreenTest):
    """The keys that move and erase, plain and modified, at the start of a word."""

    # From "one two three" with the cursor after "one t", each key then X.
    CASES = [
        ("Left", LEFT, "one Xtwo three"),
        ("Right", RIGHT, "one twXo three"),
        ("Shift-Left", "\x1b[1;2D", "one Xtwo three"),
        ("Shift-Right", "\x1b[1;2C", "one twXo three"),
        ("Ctrl-Left", "\x1b[1;5D", "one Xtwo three"),
        ("Ctrl-Right", "\x1b[1;5C", "one twoX three"),
        ("Alt-Left", "\x1b[1;3D", "one Xtwo three"),
        ("Alt-Right", "\x1b[1;3C", "one twoX three"),
        ("rxvt and PuTTY Alt-Left", "\x1b\x1b[D", "one Xtwo three"),
        ("rxvt and PuTTY Alt-Right", "\x1b\x1b[C", "one twoX three"),
        ("rxvt Alt-Ctrl-Right", "\x1b\x1bOc", "one twoX three"),
        ("Meta-Right", "\x1b[1;9C", "one twoX three"),
        ("Ctrl-Shift-Right", "\x1b[1;6C", "one twoX three"),
        ("Alt-b", "\x1bb", "one Xtwo three"),
        ("Alt-f", "\x1bf", "one twoX three"),
        ("rxvt Shift-Right", "\x1b[c", "one twXo three"),
        ("rxvt Ctrl-Left", "\x1bOd", "one Xtwo three"),
        ("Home", HOME, "Xone two three"),
        ("Home (SS3)", "\x1bOH", "Xone two three"),
        ("Home (VT220)", "\x1b[1~", "Xone two three"),
        ("Home (rxvt)", "\x1b[7~", "Xone two three"),
        ("Shift-Home", "\x1b[1;2H", "Xone two three"),
        ("Ctrl-Home", "\x1b[1;5H", "Xone two three"),
        ("End", END, "one two threeX"),
        ("End (VT220)", "\x1b[4~", "one two threeX"),
        ("rxvt Ctrl-Home", "\x1b[7^", "Xone two three"),
        ("rxvt Shift-End", "\x1b[8$", "one two threeX"),
        ("rxvt Ctrl-Delete", "\x1b[3^", "one tXo three"),
        ("Ctrl-End", "\x1b[1;5F", "one two threeX"),
        ("Ctrl-A", CTRL_A, "Xone two three"),
        ("Delete", DELETE, "one tXo three"),
        ("Ctrl-Delete", "\x1b[3;5~", "one tXo three"),
        ("Shift-Delete", "\x1b[3;2~", "one tXo three"),
        ("Backspace", BACKSPACE, "one Xwo three"),
        ("Ctrl-W", CTRL_W, "one Xwo three"),
        ("Ctrl-K", CTRL_K, "one tX"),
        ("Ctrl-U", CTRL_U, "Xwo three"),
        ("Ctrl-D", CTRL_D, "one tXo three"),
    ]

    def test_each_key_moves_or_erases_as_it_says(self):
        editor = self.start()
        for name, keys, expected in self.CASES:
            with self.subTest(key=name):
                editor.type(CLEAR + "one two three" + CTRL_A + RIGHT * 5)
                editor.wait_line("> one two three", 7)
                editor.type(keys + "X")
                editor.wait_line("> " + expected, 2 + expected.index("X") + 1)


    # Alt with Left and Right in every form the terminals send it: by word,
    # where Left and Right alone would move by a character.
    ALT_ARROWS = [
        ("xterm Alt", "\x1b[1;3D", "\x1b[1;3C"),
        ("xterm Meta", "\x1b[1;9D", "\x1b[1;9C"),
        ("xterm Alt-Shift", "\x1b[1;4D", "\x1b[1;4C"),
        ("rxvt and PuTTY Alt", "\x1b\x1b[D", "\x1b\x1b[C"),
        ("rxvt and PuTTY Alt, cursor keys in application mode", "\x1b\x1bOD", "\x1b\x1bOC"),
        ("rxvt Alt-Shift", "\x1b\x1b[d", "\x1b\x1b[c"),
        ("rxvt Alt-Ctrl", "\x1b\x1bOd", "\x1b\x1bOc"),
        ("PuTTY Alt-Ctrl", "\x1b\x1b[1;5D", "\x1b\x1b[1;5C"),
    ]

    def test_alt_with_an_arrow_moves_by_word_in_every_form(self):
        for term in ("xterm-256color", "tmux-256color", "linux"):
            editor = self.start(term=term)
            for name, alt_left, alt_right in self.ALT_ARROWS:
                with self.subTest(term=term, form=name):
                    editor.type(CLEAR + "one two three")
                    editor.wait_line("> one two three", 15)
                    editor.type(alt_left + "X")
                    editor.wait_line("> one two Xthree", 11)
                    editor.type(CTRL_A + alt_right + "Y")
                    editor.wait_line("> oneY two Xthree", 6)
            editor.type(CLEAR)
            editor.wait_line(">", 2)


class TheScreenShowsTheLine(ScreenTest):
    """After editing keys on wide characters, emoji and combining marks, the
    screen shows the line Enter sends, with the cursor where the line has it."""

    E_ACUTE = "e\u0301"  # e and a combining acute accent
    TECHNOLOGIST = "\U0001F469\u200D\U0001F4BB"  # a woman and a laptop joined by ZWJ
    FLAG_CN, FLAG_US = "\U0001F1E8\U0001F1F3", "\U0001F1FA\U0001F1F8"  # two regional indicators each
    JAMO = "\u1100\u1161\u11A8"  # 각 as its three jamo
    CASES = [
        # keys typed after `append "`, what the screen then shows after it,
        # where the cursor is (in characters of that text), the text appended
        ("Delete before a wide character",
         "ab中文字xy\"" + LEFT * 6 + DELETE, "ab文字xy\"", 2),
        ("typing after that Delete",
         "ab中文字xy\"" + LEFT * 6 + DELETE + "Q", "abQ文字xy\"", 3),
        ("Backspace after a combining mark",
         "a" + E_ACUTE + "x\"" + LEFT * 2 + BACKSPACE, "ax\"", 1),
        ("Delete before a combining mark",
         "a" + E_ACUTE + "x\"" + LEFT * 3 + DELETE, "ax\"", 1),
        ("Left over a combining mark, then typing",
         "a" + E_ACUTE + "x\"" + LEFT * 3 + "Z", "aZ" + E_ACUTE + "x\"", 2),
        ("Backspace after an emoji",
         "a\U0001F600b\"" + LEFT * 2 + BACKSPACE, "ab\"", 1),
        ("Left over an emoji and a wide character",
         "中\U0001F600文\"" + LEFT * 3 + "Z", "中Z\U0001F600文\"", 2),
        ("Ctrl-W over wide characters",
         "ab 中文字" + CTRL_W + "\"", "ab \"", 4),
        ("Alt-b then Ctrl-K",
         "ab 中文字 cd" + "\x1bb" + "\x1bb" + CTRL_K + "\"", "ab \"", 4),
        ("Home, Right over wide characters, Backspace",
         "中文字\"" + CTRL_A + RIGHT * 10 + BACKSPACE, "中字\"", 1),
        # Whole characters: an emoji joined by ZWJ, a flag, a letter with two
        # marks, a Hangul syllable written as jamo, each taken whole.
        ("Backspace after an emoji joined by ZWJ",
         "a" + TECHNOLOGIST + "b\"" + LEFT * 2 + BACKSPACE, "ab\"", 1),
        ("Delete before an emoji joined by ZWJ",
         "a" + TECHNOLOGIST + "b\"" + LEFT * 3 + DELETE, "ab\"", 1),
        ("Left over an emoji joined by ZWJ, then typing",
         TECHNOLOGIST + "b\"" + LEFT * 3 + "Z", "Z" + TECHNOLOGIST + "b\"", 1),
        ("Backspace after a flag",
         "a" + FLAG_CN + FLAG_US + "\"" + LEFT + BACKSPACE, "a" + FLAG_CN + "\"", 1 + len(FLAG_CN)),
        ("Delete before a flag",
         "a" + FLAG_CN + FLAG_US + "\"" + LEFT * 3 + DELETE, "a" + FLAG_US + "\"", 1),
        ("Left over two flags and Right over one, then typing",
         "a" + FLAG_CN + FLAG_US + "\"" + LEFT * 3 + RIGHT + "Z", "a" + FLAG_CN + "Z" + FLAG_US + "\"", 4),
        ("Backspace after a letter with two marks",
         "ae\u0301\u0323\"" + LEFT + BACKSPACE, "a\"", 1),
        ("Delete before a letter with two marks",
         "ae\u0301\u0323b\"" + LEFT * 3 + DELETE, "ab\"", 1),
        ("Backspace after Hangul jamo",
         "x" + JAMO + "y\"" + LEFT * 2 + BACKSPACE, "xy\"", 1),
        ("Delete before Hangul jamo",
         "x" + JAMO + "y\"" + LEFT * 3 + DELETE, "xy\"", 1),
    ]

    def test_the_screen_and_the_line_agree_after_each_editing_key(self):
        editor = self.start()
        editor.run("load a.txt", "已加载")
        sent = []
        for name, keys, shown, cursor in self.CASES:
            with self.subTest(case=name):
                editor.type('append "' + keys)
                line = '> append "' + shown
                col = width('> append "' + shown[:cursor])
                editor.wait_line(line, col)
                editor.run("", "已追加")
                sent.append(shown[:-1])
        editor.type("show" + ENTER)
        shown_lines = "".join("%d: %s\r\n" % (n + 1, text) for n, text in enumerate(sent))
        editor.wait_output(shown_lines)

    def test_ctrl_r_ends_at_an_arrow_and_the_arrow_moves(self):
        editor = self.start()
        editor.run("load a.txt", "已加载")
        editor.run('append "probe"', "已追加")
        editor.type(CTRL_R + "robe")
        editor.wait(lambda: "robe" in editor.row() and "search" in editor.row(), "the search")
        editor.type(LEFT)
        # The search found "robe" with the cursor on its r; Left is before the p.
        editor.wait_line('> append "probe"', 10)
        editor.type("Q")
        editor.wait_line('> append "Qprobe"', 11)
        editor.run("", "已追加")
        editor.type("show" + ENTER)
        editor.wait_output("1: probe\r\n2: Qprobe\r\n")

    def test_a_narrower_window_redraws_the_wrapped_line_below_its_prompt(self):
        editor = self.start(rows=10, cols=60)
        text = "x" * 50 + "y" * 30
        editor.type(text)
        editor.wait(lambda: editor.row() == "y" * 22 and editor.cursor() == 22, "the wrapped line")
        fcntl.ioctl(editor.fd, termios.TIOCSWINSZ, struct.pack("HHHH", 10, 40, 0, 0))
        editor.screen.resize(10, 40)
        os.kill(editor.pid, signal.SIGWINCH)
        # 82 columns in rows of 40: the prompt's row, one full row, and 2 more.
        editor.wait(lambda: editor.row() == "yy" and editor.cursor() == 2, "the line redrawn for 40 columns")
        y = editor.screen.cursor.y
        self.assertEqual([editor.row(y - 2), editor.row(y - 1)], ["> " + "x" * 38, "x" * 12 + "y" * 28])
        prompts = [row for row in editor.screen.display if row.startswith(">")]
        self.assertEqual(len(prompts), 1, editor.picture())
        editor.type(ENTER)
        editor.wait_output("未知命令: " + text)


class NarrowWindows(ScreenTest):
    """In windows 20 to 40 columns wide, a line of wide characters and
    letters with combining marks wraps with each character whole on one row:
    at every width one of them meets a row's last column. After editing in
    the middle, the screen shows the line Enter sends, row by row."""

    # One character per item, as a person sees them.
    PIECE = ["a", "\u4e2d", "e\u0301", "b", "\u5b57", "c\u0301\u0323", "\U0001F600", "d", "\u6587"]

    @staticmethod
    def rows_and_cursor(characters, at, cols):
        """The rows a terminal shows for characters in a window cols wide, a
        character that does not fit starting the next row, and the row and
        column of the cursor before character at (at the end when at is
        len(characters))."""
        rows, col, cursor = [""], 0, None
        for n, char in enumerate(characters):
            w = width(char)
            if col + w > cols:
                rows.append("")
                col = 0
            if n == at:
                cursor = (len(rows) - 1, col)
            rows[-1] += char
            col += w
        if cursor is None:
            cursor = (len(rows) - 1, col) if col < cols else (len(rows), 0)
        return rows, cursor

    def shows(self, editor, rows, cursor):
        top = editor.screen.cursor.y - cursor[0]
        if top < 0 or (editor.screen.cursor.y, editor.cursor()) != (top + cursor[0], cursor[1]):
            return False
        shown = [editor.row(top + n) for n in range(len(rows))]
        return shown == [unicodedata.normalize("NFC", row).rstrip() for row in rows]

    def test_the_screen_equals_the_line_at_every_width(self):
        self.file("a.txt")
        for cols in range(20, 41):
            with self.subTest(cols=cols):
                editor = self.start(rows=12, cols=cols)
                editor.run("load a.txt", "已加载")
                text = self.PIECE * 4
                prefix = list('> append "')
                # Typed a piece at a time, as a person types.
                editor.type('append "')
                for n in range(0, len(text), 3):
                    editor.type("".join(text[n:n + 3]))
                    rows, cursor = self.rows_and_cursor(prefix + text[:n + 3], len(prefix) + n + 3, cols)
                    editor.wait(lambda: self.shows(editor, rows, cursor),
                                "%r at %d columns, the cursor at %r" % (rows, cols, cursor))
                # Then, two characters back, "Z" inserted, and the wide
                # character before it erased.
                editor.type('"' + LEFT * 3 + "Z" + LEFT + BACKSPACE)
                edited = text[:-3] + ["Z"] + text[-2:]
                characters = prefix + edited + ['"']
                rows, cursor = self.rows_and_cursor(characters, len(prefix) + len(edited) - 3, cols)
                editor.wait(lambda: self.shows(editor, rows, cursor),
                            "%r at %d columns, the cursor at %r" % (rows, cols, cursor))
                editor.run("", "已追加")
                editor.type("show" + ENTER)
                editor.wait_output("1: " + "".join(edited) + "\r\n")
                editor.close()
                self.editors.remove(editor)


class Completion(ScreenTest):
    """Tab offers what the command takes, and nothing at a question."""

    def setUp(self):
        super().setUp()
        self.file("a1.txt", "closed")
        self.file("a2.txt", "open")
        self.file("sub/inner.txt")
        for n in range(150):
            self.file("many/f%03d.txt" % n)

    def test_tab_completes_what_each_command_takes(self):
        editor = self.start()
        editor.run("load a2.txt", "已加载")
        cases = [
            # typed, then Tab: the line and the cursor's column
            ("edit a", "> edit a2.txt ", None),      # only the open buffer
            ("close a", "> close a2.txt ", None),
            ("save a", "> save a", None),            # a2.txt and all: listed
            ("save al", "> save all ", None),
            ("load a1", "> load a1.txt ", None),     # any file
            ("init a", "> init a", None),            # files are refused by init
            ("init s", "> init sub/", None),         # directories to walk into
            ("dir-tree s", "> dir-tree sub/", None),
            ("sh 1:2" + CTRL_A + RIGHT * 2, "> show 1:2", 7),  # no second blank
            ("lo" + TAB + "a", None, None),          # several commands: listed
        ]
        for typed, line, col in cases:
            with self.subTest(typed=typed):
                editor.type(CLEAR + typed + TAB)
                if line is None:
                    editor.wait_text("load      log-off   log-on    log-show")
                    continue
                editor.wait_line(line, len(line) if col is None else col)
        editor.type(CLEAR + "save a" + TAB)
        editor.wait_text("a2.txt  all")

    def test_more_than_a_hundred_choices_are_shown_only_when_asked_for(self):
        editor = self.start()
        question = "显示全部 150 项? (y/n)".encode()
        editor.type("load many/" + TAB)
        editor.wait_line("> load many/f", 13)  # what all of them start with
        editor.type(TAB)
        editor.wait(lambda: editor.output.count(question) == 1, "the question")
        editor.type("n")
        editor.wait(lambda: editor.output.endswith(b"\r\n> load many/f"), "the line again")
        editor.wait_line("> load many/f", 13)
        self.assertNotIn(b"f149.txt", editor.output)
        editor.type(TAB)
        editor.wait(lambda: editor.output.count(question) == 2, "the question again")
        editor.type("y")
        editor.wait_output("f149.txt")
        editor.wait_line("> load many/f", 13)
        editor.type("149" + TAB + ENTER)
        editor.wait_text("已加载: " + os.path.join(self.dir, "many/f149.txt"))

    def test_choices_listed_mid_line_go_below_the_whole_wrapped_line(self):
        editor = self.start()
        name = "x" * 100 + ".txt"
        # "> lo " and 75 x's fill the first row of 80 columns; the rest of
        # the name is the second row.
        first, second = "> lo " + "x" * 75, "x" * 25 + ".txt"
        choices = "load      log-off   log-on    log-show"
        editor.type("lo " + name)
        editor.wait_line(second, len(second))
        editor.type(CTRL_A + RIGHT * 2 + TAB)

        def listed_below_the_line():
            y = editor.screen.cursor.y
            return (y >= 3 and editor.cursor() == 4
                    and [editor.row(y - 3), editor.row(y - 2), editor.row(y - 1), editor.row(y), editor.row(y + 1)]
                    == [first, second, choices, first, second])
        editor.wait(listed_below_the_line, "the whole line, the choices below it, and the line again")

        # Completed after the list, the line sent is the whole line.
        editor.type("a" + TAB)
        editor.wait_line("> load " + "x" * 73, 7)
        editor.run("", "已加载: " + os.path.join(self.dir, name))

    def test_a_question_has_no_completion_and_no_history(self):
        editor = self.start()
        editor.run("load a2.txt", "已加载")
        editor.run('append "x"', "已追加")
        editor.type("close" + ENTER)
        question = "文件已修改，是否保存? (y/n) [%s]: " % os.path.join(self.dir, "a2.txt")
        editor.wait(lambda: editor.row() == question.rstrip(), "the question")
        col = editor.cursor()
        editor.type(TAB + UP + UP + CTRL_R + "x")
        editor.wait(lambda: editor.row() == question + "x" and editor.cursor() == col + 1, "only the x typed")
        editor.type(BACKSPACE + "n" + ENTER)
        editor.wait_text("已关闭")
        # The answer is not in the history: Up recalls the command before it.
        editor.type(UP)
        editor.wait_line("> close", 7)


class CtrlC(ScreenTest):
    """Ctrl-C drops what is being typed: the screen shows it with ^C after
    it, and below it one prompt alone on its row, nothing of the dropped line
    drawn again, in every terminal type."""

    TERMS = ("xterm", "xterm-256color", "tmux-256color", "linux")
    PASTE_MARKED = b"\x1b[?2004h"  # sent once a prompt is drawn and a line is read

    def ctrl_c(self, editor):
        """Types Ctrl-C and waits until the editor reads the next line."""
        before = len(editor.output)
        editor.type(CTRL_C)
        editor.wait(lambda: self.PASTE_MARKED in editor.output[before:], "the next prompt")

    def assert_prompt_below(self, editor, *rows):
        """The cursor's row is the prompt alone, the rows above it are rows, and nothing is below."""
        y = editor.screen.cursor.y
        shown = [editor.row(at) for at in range(y - len(rows), y + 1)]
        self.assertEqual(shown, list(rows) + [">"], editor.picture())
        self.assertEqual(editor.cursor(), 2, editor.picture())
        self.assertEqual([editor.row(at) for at in range(y + 1, editor.screen.lines)],
                         [""] * (editor.screen.lines - y - 1), editor.picture())

    def test_one_clean_prompt_after_ctrl_c(self):
        self.file("a.txt", "alpha")
        question = "文件已修改，是否保存? (y/n) [%s]: " % os.path.join(self.dir, "a.txt")
        for term in self.TERMS:
            with self.subTest(term=term):
                editor = self.start(term=term)
                editor.run("load a.txt", "已加载")
                editor.run('append "more"', "已追加")

                editor.type("show 1")
                editor.wait_line("> show 1", 8)
                self.ctrl_c(editor)
                self.assert_prompt_below(editor, "> show 1^C")

                # In the middle of the line: all of it shows before ^C.
                editor.type("show 1:2" + LEFT * 4)
                editor.wait_line("> show 1:2", 6)
                self.ctrl_c(editor)
                self.assert_prompt_below(editor, "> show 1:2^C")

                # A search under way ends with the line it found.
                editor.type(CTRL_R + "app")
                editor.wait(lambda: "append" in editor.row(), "the search")
                self.ctrl_c(editor)
                self.assert_prompt_below(editor, '> append "more"^C')

                # A question: the command fails, and then the prompt.
                editor.type("close" + ENTER)
                editor.wait(lambda: editor.row() == question.rstrip(), "the question")
                editor.type("ye")
                editor.wait(lambda: editor.row() == question + "ye", "the answer typed")
                self.ctrl_c(editor)
                self.assert_prompt_below(editor, question + "ye^C", "错误: 已取消")

                editor.run("editor-list", "* a.txt [modified]")
                editor.close()
                self.editors.remove(editor)


if __name__ == "__main__":
    LINED = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
