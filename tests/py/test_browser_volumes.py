"""The volume list, end to end: `tallmap` without a path in a pseudo-terminal.

The tests bind-mount small folders (bind mounts have the root's filesystem
type, so the list offers them) and never open "/" itself, whose scan would
take long. Screens run with NO_COLOR, so the selected row is the one in
reverse video."""

import os
import re
import subprocess
import tempfile
import termios
import time

import pytest

from browser_tui import Tui, tui_factory, write  # noqa: F401

KIB = 1024
HINTS = "arrows/jk move  enter scan  ? help  q quit"
ROW = re.compile(r" used of +(\S+ \S+) +(\S+ \S+) free +(\S+)  (.+?)\s*$")


class Volumes:
    def __init__(self, base):
        self.base = base
        self.mounted = []

    def path(self, name):
        return os.path.join(self.base, name)


@pytest.fixture
def volumes():
    """Mount points in a short folder of /tmp (so whole rows fit on the
    screen): "v", a folder "v/in" mounted inside it, "v-2" and "w", all bind
    mounts, and "ram", a tmpfs. "v" holds sub/ (68 KiB) and top.bin
    (16 KiB). Their order in the list, v, v/in, v-2, w, is the order of
    path components; comparing whole strings would put v-2 before v/in."""
    base = tempfile.mkdtemp(prefix="tm-vol-")
    vols = Volumes(base)
    src = os.path.join(base, "src")

    def mount(args, point):
        r = subprocess.run(["mount", *args, point], capture_output=True, text=True)
        if r.returncode != 0:
            pytest.skip(f"cannot mount here ({' '.join(args)}): {r.stderr.strip()}")
        vols.mounted.append(point)

    try:
        for name in ("v", "in", "v-2", "w"):
            os.makedirs(os.path.join(src, name))
        os.makedirs(os.path.join(src, "v", "sub"))
        os.makedirs(os.path.join(src, "v", "in"))
        write(os.path.join(src, "v", "sub", "inner.bin"), 64 * KIB)
        write(os.path.join(src, "v", "top.bin"), 16 * KIB)
        write(os.path.join(src, "in", "deep.bin"), 4 * KIB)
        write(os.path.join(src, "v-2", "two.bin"), 8 * KIB)
        write(os.path.join(src, "w", "double.bin"), 12 * KIB)
        for name in ("v", "v-2", "w", "ram"):
            os.makedirs(vols.path(name))
        mount(["--bind", os.path.join(src, "v")], vols.path("v"))
        mount(["--bind", os.path.join(src, "in")], vols.path("v/in"))
        mount(["--bind", os.path.join(src, "v-2")], vols.path("v-2"))
        mount(["--bind", os.path.join(src, "w")], vols.path("w"))
        mount(["-t", "tmpfs", "-o", "size=8m", "tmpfs"], vols.path("ram"))
        yield vols
    finally:
        for point in reversed(vols.mounted):
            subprocess.run(["umount", "-l", point], capture_output=True)
        if not any(os.path.ismount(p) for p in vols.mounted):
            subprocess.run(["rm", "-rf", "--one-file-system", base], capture_output=True)


def listed(t):
    """The mount points on the screen, top to bottom."""
    points = []
    for y in range(1, t.rows - 1):
        m = ROW.search(t.row(y))
        if m:
            points.append(m.group(4))
    return points


def open_list(tui_factory, vols, cols=120, rows=40):
    t = tui_factory([], cols, rows, NO_COLOR="1")
    t.wait_for(lambda t: t.row(0).rstrip() == "volumes" and vols.path("w") in listed(t), "the volume list")
    return t


def selected_row(t, y, what):
    t.wait_for(lambda t: t.reversed_rows() == [y], f"{what} (row {y}) selected")


def in_browser(t, root, *names):
    t.wait_for(lambda t: t.row(0).startswith(root + "  ") and "scanning" not in t.row(0)
               and all(n in t.text() for n in names), f"the browser on {root}")


def test_the_list_shows_the_offered_filesystems_in_order(volumes, tui_factory):
    t = open_list(tui_factory, volumes)
    points = listed(t)
    assert points[0] == "/"
    assert t.reversed_rows() == [1]
    mine = [p for p in points if p.startswith(volumes.base)]
    assert mine == [volumes.path(n) for n in ("v", "v/in", "v-2", "w")]  # the tmpfs is left out
    assert t.row(t.rows - 1).rstrip() == HINTS
    st = os.statvfs("/")
    total = st.f_blocks * st.f_frsize
    binary, si = f"{total / 2**30:.1f} GiB", f"{total / 1e9:.1f} GB"
    assert re.match(r"^ *\d+\.\d GiB used of ", t.row(1))
    assert f" used of {binary:>10}  " in t.row(1), binary
    t.send("u")  # units apply to the list too
    t.wait_for(lambda t: " GB used of" in t.row(1), "SI units")
    assert f" used of {si:>10}  " in t.row(1) and "GiB" not in t.text(), si
    t.send("q")
    assert t.finish() == 0
    assert t.raw.rindex(b"\x1b[?1049l") > t.raw.rindex(b"\x1b[?1049h")
    assert b"\x1b[?1006l" in t.raw and b"\x1b[?1000l" in t.raw
    assert termios.tcgetattr(t.slave) == t.modes_before


def test_movement_keys_move_the_selection(volumes, tui_factory):
    t = open_list(tui_factory, volumes)
    points = listed(t)
    last = len(points)  # screen row of the last volume
    steps = [
        ("j", 2), ("j", 3), ("k", 2), ("\x1b[B", 3), ("\x1b[A", 2),
        ("G", last), ("j", last), ("g", 1), ("k", 1),
        ("\x1b[6~", last), ("\x1b[5~", 1), ("\x1b[F", last), ("\x1b[H", 1),
    ]
    for key, y in steps:
        t.send(key)
        selected_row(t, y, f"after {key!r}")
    t.send("\x1b")  # Esc on the list quits
    assert t.finish() == 0


def go_to(t, points, point):
    """Selects `point` from the top of the list."""
    t.send("g" + "j" * points.index(point))
    selected_row(t, 1 + points.index(point), point)


def test_enter_opens_a_volume_and_backspace_or_esc_go_back_to_the_list(volumes, tui_factory):
    t = open_list(tui_factory, volumes)
    points = listed(t)
    v, w = volumes.path("v"), volumes.path("w")
    go_to(t, points, v)
    t.send("\r")
    in_browser(t, v, "sub/", "top.bin")
    # The used bytes of the volume come along: the header compares with them.
    assert re.search(r"KiB of \d+\.\d GiB", t.row(0)), t.row(0)
    t.send("j")
    t.wait_for(lambda t: t.row(38).startswith("top.bin"), "top.bin selected")
    t.send("\x7f")  # Backspace at the root of the volume
    t.wait_for(lambda t: t.row(0).rstrip() == "volumes", "the list again")
    selected_row(t, 1 + points.index(v), "v still")
    # Opening the same volume again shows the same browser, cursor and all.
    t.send("\r")
    in_browser(t, v, "sub/")
    t.wait_for(lambda t: t.row(38).startswith("top.bin"), "the cursor kept on top.bin")
    # Backspace below the root goes up, not back to the list.
    t.send("k\r")
    t.wait_for(lambda t: t.row(38).startswith("inner.bin"), "inside sub")
    t.send("\x7f")
    t.wait_for(lambda t: t.row(38).startswith("sub/"), "back at the root of v")
    assert t.row(0).startswith(v + "  ")
    # While a filter is typed, Backspace edits it and Esc clears it first.
    t.send("/zz")
    t.wait_for(lambda t: "/zz" in t.row(39), "the filter typed")
    t.send("\x7f")
    t.wait_for(lambda t: t.row(39).startswith("/z  enter keep"), "one character less")
    t.send("\x1b")
    t.wait_for(lambda t: "/z" not in t.row(39) and "sub/" in t.text(), "the filter cleared")
    assert t.row(0).startswith(v + "  ")
    t.send("\x1b")  # nothing left to close: back to the list
    t.wait_for(lambda t: t.row(0).rstrip() == "volumes", "the list after Esc")
    # Another volume replaces the kept browser, so v starts afresh after it.
    go_to(t, points, w)
    t.send("l")
    in_browser(t, w, "double.bin")
    t.send("\x1b")
    t.wait_for(lambda t: t.row(0).rstrip() == "volumes", "the list after w")
    go_to(t, points, v)
    t.send("\x1b[C")  # Right opens too
    in_browser(t, v, "sub/", "top.bin")
    t.wait_for(lambda t: t.row(38).startswith("sub/"), "a new browser on v, at its first row")
    t.send("q")  # q in a browser quits, even when it came from the list
    assert t.finish() == 0


def test_help_covers_the_list_and_swallows_keys_and_clicks(volumes, tui_factory):
    t = open_list(tui_factory, volumes)
    t.send("?")
    t.wait_for(lambda t: t.row(0).startswith("keys") and "? or esc close" in t.row(39), "help")
    assert "scan the volume" in t.text()
    t.send("qj")
    t.send(Tui.left_click(5, 2))
    t.send("\x1b")
    t.wait_for(lambda t: t.row(0).rstrip() == "volumes", "the list again")
    assert t.proc.poll() is None
    assert t.reversed_rows() == [1]
    t.send("\x03")  # Ctrl+C quits from anywhere
    assert t.finish() == 0


def test_the_mouse_selects_and_opens_volumes(volumes, tui_factory):
    t = open_list(tui_factory, volumes)
    points = listed(t)
    yv2, yw = 1 + points.index(volumes.path("v-2")), 1 + points.index(volumes.path("w"))

    def click(y, button=0):
        t.send(Tui.press(10, y, button) + Tui.release(10, y, button))

    click(yv2)
    selected_row(t, yv2, "the clicked volume")
    t.wheel(10, 20, down=True)
    selected_row(t, yv2 + 1, "one row down")
    t.wheel(10, 20, down=False, times=2)
    selected_row(t, yv2 - 1, "two rows up")
    t.wheel(10, 20, down=False, times=len(points) + 2)
    selected_row(t, 1, "the first row, however far the wheel turns")
    # Clicks on no volume, and clicks of other buttons, do nothing: "j"
    # after them moves from where the selection was.
    for y, button in ((0, 0), (len(points) + 3, 0), (t.rows - 1, 0), (yw, 2)):
        click(y, button)
        t.send("j")
        selected_row(t, 2, f"one below the first after a click on row {y} with button {button}")
        t.send("k")
        selected_row(t, 1, "the first row")
    # Two clicks further apart than the double-click time only select.
    click(yw)
    selected_row(t, yw, "w")
    time.sleep(0.6)
    click(yw)
    t.send("j")  # still on the list: moves the selection
    selected_row(t, min(yw + 1, len(points)), "below w")
    # A double click opens the volume under it.
    t.send(Tui.left_click(10, yv2) * 2)
    in_browser(t, volumes.path("v-2"), "two.bin")
    t.send("q")
    assert t.finish() == 0


def first_shown(selected, visible):
    return 0 if selected + 1 < visible else selected - visible + 1


def test_a_short_screen_shows_a_window_of_the_list_around_the_selection(volumes, tui_factory):
    t = open_list(tui_factory, volumes)
    points = listed(t)  # the list is read once at start, so it holds after the resize
    n = len(points)
    assert n >= 5
    t.resize(120, 5)  # three rows for the list
    t.wait_for(lambda t: t.row(0).rstrip() == "volumes" and t.row(4).rstrip() == HINTS, "the short list")

    def shows(selected):
        first = first_shown(selected, 3)
        want = points[first:first + 3]
        t.wait_for(lambda t: listed(t) == want and t.reversed_rows() == [1 + selected - first],
                   f"volumes {first}..{first + 2} with {selected} selected")

    shows(0)
    t.send("G")
    shows(n - 1)
    # A click on the first shown row selects the volume drawn there, and the
    # window follows the new selection.
    t.send(Tui.left_click(10, 1))
    shows(n - 3)
    t.send("k")
    shows(n - 4)
    t.send("\x1b[6~")  # a page is the three shown rows
    shows(n - 1)
    t.send("\x1b[5~\x1b[5~")
    shows(max(n - 7, 0))
    t.resize(120, 40)
    t.wait_for(lambda t: listed(t) == points, "the whole list again")
    t.send("q")
    assert t.finish() == 0
