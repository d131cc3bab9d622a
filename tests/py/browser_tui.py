"""Drives the terminal browser the way a user does: the console command runs
in a real pseudo-terminal, keys and mouse reports are written to it, and its
output is read through a terminal emulator (pyte), so a test sees the screen
a user would see. Every wait polls the screen until a condition holds, with
generous deadlines, so a loaded machine only makes a test slower.

Test modules import the fixtures they use from here (`tree`, `tui_factory`)."""

import fcntl
import os
import pty
import select
import signal
import struct
import subprocess
import sys
import termios
import time

import pyte
import pytest

WRAPPER = 'import sys, tallmap; sys.argv[0] = "tallmap"; sys.exit(tallmap._cli())'
DEADLINE = 20.0


class ScreenTimeout(Exception):
    """The screen never showed what a test waited for. Not an AssertionError,
    so that a test marked as an expected failure of one assertion still
    fails when the screen it needs never comes."""


def browser_env(tmp, **extra):
    env = {k: v for k, v in os.environ.items()
           if k not in ("NO_COLOR", "DISPLAY", "WAYLAND_DISPLAY", "SSH_CONNECTION", "TALLMAP_LOG")}
    env["TALLMAP_CACHE_DIR"] = os.path.join(tmp, "cache")
    env["HOME"] = tmp
    env["TERM"] = "xterm-256color"
    env.update(extra)
    return env


class Tui:
    """The browser in a pty of `cols` x `rows`, read through pyte."""

    def __init__(self, args, cols, rows, env):
        self.master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
        self.modes_before = termios.tcgetattr(slave)
        self.slave = slave
        self.cols, self.rows = cols, rows
        self.proc = subprocess.Popen([sys.executable, "-c", WRAPPER, *args], stdin=slave, stdout=slave,
                                     stderr=slave, env=env, start_new_session=True)
        self.screen = pyte.Screen(cols, rows)
        self.stream = pyte.ByteStream(self.screen)
        self.raw = b""

    def pump(self, wait=0.05):
        ready, _, _ = select.select([self.master], [], [], wait)
        while ready:
            try:
                data = os.read(self.master, 65536)
            except OSError:
                return
            if not data:
                return
            self.raw += data
            self.stream.feed(data)
            ready, _, _ = select.select([self.master], [], [], 0)

    def text(self):
        return "\n".join(self.screen.display)

    def row(self, y):
        return self.screen.display[y]

    def reversed_rows(self):
        """Rows with at least ten cells in reverse video: with NO_COLOR set,
        the selected row of a list or of the current column (a path row in
        an ancestor column is underlined instead)."""
        out = []
        for y in range(self.rows):
            line = self.screen.buffer[y]
            if sum(1 for x in range(self.cols) if line[x].reverse) >= 10:
                out.append(y)
        return out

    def wait_for(self, cond, what, deadline=DEADLINE):
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            self.pump()
            if cond(self):
                return
        raise ScreenTimeout(f"timed out waiting for {what}; screen:\n{self.text()}")

    def wait_text(self, text, deadline=DEADLINE):
        self.wait_for(lambda t: text in t.text(), repr(text), deadline)

    def resize(self, cols, rows):
        """Resizes the terminal as a window would. The program runs in a
        session of its own without a controlling terminal, so it is told
        with the signal a terminal sends."""
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
        self.cols, self.rows = cols, rows
        self.screen.resize(rows, cols)
        os.kill(self.proc.pid, signal.SIGWINCH)

    def send(self, data):
        os.write(self.master, data.encode() if isinstance(data, str) else data)

    # Mouse reports in the SGR form, which the browser asks the terminal for.
    # Coordinates here are 0-based screen cells, as the rows of `screen`.

    @staticmethod
    def press(x, y, button=0):
        return f"\x1b[<{button};{x + 1};{y + 1}M"

    @staticmethod
    def release(x, y, button=0):
        return f"\x1b[<{button};{x + 1};{y + 1}m"

    @classmethod
    def left_click(cls, x, y):
        """A click as the terminal reports it: a press, then a release."""
        return cls.press(x, y) + cls.release(x, y)

    def wheel(self, x, y, down=True, times=1):
        self.send(f"\x1b[<{65 if down else 64};{x + 1};{y + 1}M" * times)

    def finish(self, deadline=DEADLINE):
        end = time.monotonic() + deadline
        while self.proc.poll() is None and time.monotonic() < end:
            self.pump()
        self.pump(0.1)
        return self.proc.poll()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        os.close(self.master)
        os.close(self.slave)


def write(path, size):
    with open(path, "wb") as f:
        f.write(b"x" * size)


def ready(t):
    """The first scan finished: the header no longer says scanning."""
    return "scanning" not in t.row(0) and "alpha/" in t.text()


def quit_cleanly(t):
    t.send("q")
    assert t.finish() == 0


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "data"
    (root / "alpha" / "inner").mkdir(parents=True)
    (root / "beta").mkdir()
    write(root / "alpha" / "big.bin", 3 * 1024 * 1024)
    write(root / "alpha" / "inner" / "deep.bin", 64 * 1024)
    write(root / "beta" / "small.bin", 40 * 1024)
    write(root / "gamma.txt", 8 * 1024)
    return root


@pytest.fixture
def tui_factory(tmp_path):
    started = []

    def start(args, cols=120, rows=40, **env):
        t = Tui([str(a) for a in args], cols, rows, browser_env(str(tmp_path), **env))
        started.append(t)
        return t

    yield start
    for t in started:
        t.close()
