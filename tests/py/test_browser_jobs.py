"""Job control and signals end to end: Ctrl-Z and SIGTSTP give the terminal
back and stop the browser, continuing it takes the terminal again and draws
it whole, SIGINT quits as "q" does, and Ctrl-L draws the screen anew. Then
two ways names could spoil a drawn row: a flag, which this terminal
emulator draws wider than the browser counts, and bidirectional controls.

A stop needs a shell: the kernel discards SIGTSTP's stop for a process
group that no shell in its session could continue. `JobTui` runs the
browser under a minimal one, which makes the pty its controlling terminal,
starts the browser as a foreground job, takes the terminal back when the
job stops (clearing the screen and printing a prompt over it, as a shell's
output would) and, told "fg", gives the job the terminal and continues it."""

import fcntl
import glob
import os
import pty
import re
import select
import signal
import struct
import subprocess
import sys
import termios
import time

import pyte
import pytest

from browser_tui import (DEADLINE, WRAPPER, ScreenTimeout, Tui, browser_env, quit_cleanly, ready,  # noqa: F401
                         tree, tui_factory, write)

SHELL = r"""
import fcntl, os, signal, sys, termios
commands, reports = int(sys.argv[1]), int(sys.argv[2])
def report(text):
    os.write(reports, (text + "\n").encode())
fcntl.ioctl(0, termios.TIOCSCTTY, 0)
for s in (signal.SIGTTOU, signal.SIGTTIN, signal.SIGTSTP):
    signal.signal(s, signal.SIG_IGN)
pid = os.fork()
if pid == 0:
    os.setpgid(0, 0)
    os.tcsetpgrp(0, os.getpid())
    for s in (signal.SIGTTOU, signal.SIGTTIN, signal.SIGTSTP):
        signal.signal(s, signal.SIG_DFL)
    os.close(commands)
    os.close(reports)
    os.execv(sys.executable, [sys.executable, *sys.argv[3:]])
try:
    os.setpgid(pid, pid)
except OSError:
    pass  # the job got there first
os.tcsetpgrp(0, pid)
report(f"pid {pid}")
lines = os.fdopen(commands)
while True:
    _, status = os.waitpid(pid, os.WUNTRACED)
    if os.WIFSTOPPED(status):
        os.tcsetpgrp(0, os.getpgrp())
        os.write(1, b"\x1b[H\x1b[2J[1]+  Stopped\r\n$ ")
        report("stopped")
        if lines.readline().strip() != "fg":
            os.killpg(pid, signal.SIGKILL)
            continue
        os.tcsetpgrp(0, pid)
        os.killpg(pid, signal.SIGCONT)
    else:
        code = os.waitstatus_to_exitcode(status)
        report(f"exit {code}")
        sys.exit(code if code >= 0 else 128 - code)
"""

MOUSE_MODES = (1000, 1002, 1003, 1006, 1015)


def private_mode(t, mode):
    """Whether the terminal has DEC private mode `mode` set (pyte keeps
    private modes shifted by 5 bits)."""
    return (mode << 5) in t.screen.mode


def process_state(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


class JobTui(Tui):
    """The browser as the foreground job of a shell in a pty of `cols` x
    `rows`; `pid` is the browser's own process."""

    def __init__(self, args, cols, rows, env):
        self.master, self.slave = pty.openpty()
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
        self.modes_before = termios.tcgetattr(self.slave)
        self.cols, self.rows = cols, rows
        self.screen = pyte.Screen(cols, rows)
        self.stream = pyte.ByteStream(self.screen)
        self.raw = b""
        commands_r, self.commands_w = os.pipe()
        self.reports_r, reports_w = os.pipe()
        self.proc = subprocess.Popen(
            [sys.executable, "-c", SHELL, str(commands_r), str(reports_w), "-c", WRAPPER, *args],
            stdin=self.slave, stdout=self.slave, stderr=self.slave, env=env, start_new_session=True,
            pass_fds=(commands_r, reports_w))
        os.close(commands_r)
        os.close(reports_w)
        self.pending = b""
        self.pid = int(self.expect_report("pid ").split()[1])

    def expect_report(self, prefix, deadline=DEADLINE):
        """Pumps the screen until the shell reports a line starting with
        `prefix`; returns that line."""
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            while b"\n" in self.pending:
                line, self.pending = self.pending.split(b"\n", 1)
                if line.decode().startswith(prefix):
                    return line.decode()
            self.pump()
            ready_fds, _, _ = select.select([self.reports_r], [], [], 0.05)
            if ready_fds:
                self.pending += os.read(self.reports_r, 4096)
        raise ScreenTimeout(f"the shell never reported {prefix!r}; screen:\n{self.text()}")

    def fg(self):
        os.write(self.commands_w, b"fg\n")

    def close(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        super().close()
        os.close(self.commands_w)
        os.close(self.reports_r)


@pytest.fixture
def job_tui(tmp_path):
    started = []

    def start(args, cols=120, rows=40):
        t = JobTui([str(a) for a in args], cols, rows, browser_env(str(tmp_path)))
        started.append(t)
        return t

    yield start
    for t in started:
        t.close()


def selected(name):
    """The selected-item line of a 120x40 screen starts with `name`."""
    return lambda t: t.row(38).startswith(name)


@pytest.mark.parametrize("how", ["ctrl-z", "sigtstp"])
def test_suspend_gives_the_terminal_back_and_resume_takes_it_again(tree, job_tui, how):
    t = job_tui([tree])
    t.wait_for(lambda t: ready(t) and selected("alpha/")(t), "the finished scan")
    assert private_mode(t, 1049) and t.screen.cursor.hidden
    if how == "ctrl-z":
        t.send("\x1a")
    else:
        os.kill(t.pid, signal.SIGTSTP)
    t.expect_report("stopped")
    t.wait_text("$ ")
    assert process_state(t.pid) == "T"
    # As the user left it: line editing and echo back, the main screen, no
    # mouse reports, the cursor visible.
    modes = termios.tcgetattr(t.slave)
    assert modes == t.modes_before
    assert modes[3] & termios.ECHO and modes[3] & termios.ICANON
    assert not private_mode(t, 1049)
    assert not any(private_mode(t, m) for m in MOUSE_MODES)
    assert not t.screen.cursor.hidden
    assert "alpha/" not in t.text()  # the shell's screen, nothing drawn over it

    t.fg()
    # Drawn whole again over what the shell left, although nothing changed.
    t.wait_for(lambda t: "alpha/" in t.text() and "Stopped" not in t.text() and "$ " not in t.text(),
               "the browser drawn again")
    assert process_state(t.pid) in "RS"
    assert private_mode(t, 1049) and all(private_mode(t, m) for m in MOUSE_MODES)
    assert t.screen.cursor.hidden
    modes = termios.tcgetattr(t.slave)
    assert not modes[3] & (termios.ECHO | termios.ICANON)
    assert selected("alpha/")(t)
    # A key works at once: no Enter needed, no line mode left over.
    t.send("j")
    t.wait_for(selected("beta/"), "beta selected", deadline=5.0)
    t.send("q")
    assert t.expect_report("exit ") == "exit 0"
    assert termios.tcgetattr(t.slave) == t.modes_before


def test_suspended_again_and_a_key_typed_while_stopped_is_kept(tree, job_tui):
    t = job_tui([tree])
    t.wait_for(lambda t: ready(t) and selected("alpha/")(t), "the finished scan")
    for _ in range(2):
        t.send("\x1a")
        t.expect_report("stopped")
        assert termios.tcgetattr(t.slave) == t.modes_before
        t.fg()
        t.wait_for(lambda t: "alpha/" in t.text() and "Stopped" not in t.text(), "the browser again")
    # A key typed while the job is stopped waits in the terminal (this shell
    # does not read it); the browser reads it once it has the terminal back.
    t.send("\x1a")
    t.expect_report("stopped")
    t.send("j")
    t.fg()
    t.wait_for(selected("beta/"), "the key typed while stopped")
    t.send("q")
    assert t.expect_report("exit ") == "exit 0"


def test_sigtstp_without_a_shell_leaves_and_takes_the_terminal_again(tree, tui_factory):
    # No shell could continue this process group, so the system discards
    # the stop; the browser must not be left in the user's modes.
    t = tui_factory([tree])
    t.wait_for(lambda t: ready(t) and selected("alpha/")(t), "the finished scan")
    t.raw = b""
    os.kill(t.proc.pid, signal.SIGTSTP)
    t.wait_for(lambda t: t.raw.rfind(b"\x1b[?1049h") > t.raw.find(b"\x1b[?1049l") >= 0,
               "the terminal left and taken again")
    assert b"\x1b[?25h" in t.raw and b"\x1b[?1000l" in t.raw
    t.wait_for(lambda t: not termios.tcgetattr(t.slave)[3] & termios.ICANON, "raw mode again")
    assert t.proc.poll() is None
    t.send("j")
    t.wait_for(selected("beta/"), "beta selected", deadline=5.0)
    quit_cleanly(t)


def test_sigint_quits_like_q_saving_the_scan(tree, tui_factory, tmp_path):
    t = tui_factory([tree])
    t.wait_for(ready, "the finished scan")
    # The finished scan is saved in the background; take that file away so
    # only the save at exit can bring it back.
    scans = str(tmp_path / "cache" / "*.scan")
    end = time.monotonic() + DEADLINE
    while not glob.glob(scans) and time.monotonic() < end:
        t.pump()
    (saved,) = glob.glob(scans)
    os.unlink(saved)
    os.kill(t.proc.pid, signal.SIGINT)
    assert t.finish() == 0
    assert glob.glob(scans) == [saved]
    assert t.raw.rindex(b"\x1b[?1049l") > t.raw.rindex(b"\x1b[?1049h")
    assert b"\x1b[?1000l" in t.raw and b"\x1b[?25h" in t.raw
    assert termios.tcgetattr(t.slave) == t.modes_before
    assert b"warning" not in t.raw


def test_sigint_quits_from_any_screen(tree, tui_factory):
    # Where "q" would be swallowed (help) or typed (a filter), the signal
    # still quits.
    for keys, shown in (("?", lambda t: t.row(0).startswith("keys")), ("/q", lambda t: "/q" in t.row(39))):
        t = tui_factory([tree])
        t.wait_for(ready, "the finished scan")
        t.send(keys)
        t.wait_for(shown, repr(keys))
        os.kill(t.proc.pid, signal.SIGINT)
        assert t.finish() == 0
        assert termios.tcgetattr(t.slave) == t.modes_before


def test_ctrl_l_draws_the_whole_screen_again(tree, tui_factory):
    t = tui_factory([tree])
    t.wait_for(lambda t: ready(t) and "gamma.txt" in t.text(), "the finished scan")
    before = t.screen.display[1:]
    # Something else wrote over the screen (a message from another
    # program): the browser's own picture of it is wrong now.
    t.stream.feed(b"\x1b[2J\x1b[5;5Hwall: system going down")
    t.send("\x0c")
    # The redraw arrives in more than one read: wait for all of it.
    t.wait_for(lambda t: t.screen.display[1:] == before, "the screen drawn again")
    assert t.screen.display[1:] == before
    # Over the help screen too, which swallows every other key but Ctrl-C.
    t.send("?")
    t.wait_for(lambda t: t.row(0).startswith("keys"), "the help screen")
    help_screen = t.screen.display[:]
    t.stream.feed(b"\x1b[2J")
    t.send("\x0c")
    t.wait_for(lambda t: t.screen.display == help_screen, "the help screen drawn again")
    assert t.screen.display == help_screen
    t.send("?q")
    assert t.finish() == 0


def test_a_row_that_gets_shorter_next_to_a_flag_keeps_nothing_stale(tmp_path, tui_factory):
    # The terminal emulator here draws each half of a flag two cells wide,
    # the browser counts one: without care, what follows the flag lands two
    # cells to the right of where the browser thinks it is.
    root = tmp_path / "data"
    flag = "\U0001F1FA\U0001F1F8"
    (root / flag).mkdir(parents=True)
    write(root / flag / "f.bin", 68 * 1024)
    t = tui_factory([root])
    # The row keeps the flag's first half: the "/" after it is put where
    # the browser counted, over the second.
    t.wait_for(lambda t: "scanning" not in t.row(0) and t.row(38).startswith(flag[0]) and "own" in t.row(38),
               "the finished scan, the flag selected")
    before = t.row(38)
    with open(root / flag / "f.bin", "r+b") as f:
        f.truncate(8 * 1024)
    t.wait_for(lambda t: t.row(38) != before and "own" in t.row(38), "the smaller size")
    time.sleep(0.5)
    t.pump()
    diffed = t.row(38)
    # The sizes after the flag are whole, in their places.
    assert re.search(r"/ \| \d+\.\d KiB  own \d+\.\d KiB +$", diffed), diffed
    # What the same screen looks like drawn whole.
    t.raw = b""
    t.send("\x0c")
    t.wait_for(lambda t: b"\x1b[2J" in t.raw, "the whole redraw")
    t.pump(0.2)
    assert diffed == t.row(38)
    quit_cleanly(t)


def test_bidirectional_controls_in_names_never_reach_the_terminal(tmp_path, tui_factory):
    root = tmp_path / "data"
    (root / "report\u202etxt.exe").mkdir(parents=True)
    write(root / "a\u2066b\u200fc", 4096)
    t = tui_factory([root])
    t.wait_for(lambda t: "scanning" not in t.row(0) and "a\ufffdb\ufffdc" in t.text(), "the names")
    assert "report\ufffdtxt.exe/" in t.text()
    for mark in ("\u202e", "\u2066", "\u200f"):
        assert mark.encode() not in t.raw
    quit_cleanly(t)
