"""The terminal browser end to end, started on a folder: drawing, keys,
picks, overlays, colour, live growth and giving the terminal back."""

import glob
import subprocess
import sys
import termios
import time

import pytest

from browser_tui import WRAPPER, browser_env, ready, tree, tui_factory, write  # noqa: F401


@pytest.mark.parametrize("cols,rows", [(120, 40), (60, 20)])
def test_draws_header_columns_and_hints(tree, tui_factory, cols, rows):
    t = tui_factory([tree], cols, rows)
    t.wait_for(lambda t: ready(t) and "gamma.txt" in t.text(), "the finished scan with its files")
    assert t.row(0).startswith("~/data  ")  # HOME is the test folder
    assert "MiB" in t.row(0)
    body = t.text()
    assert "alpha/" in body and "beta/" in body and "gamma.txt" in body
    # Largest first: alpha above beta above the file.
    assert body.index("alpha/") < body.index("beta/") < body.index("gamma.txt")
    assert "q quit" in t.row(rows - 1) and "? help" in t.row(rows - 1)
    if cols >= 100:
        # The preview column shows alpha's contents (its files listed apart).
        t.wait_for(lambda t: "big.bin" in t.text() and "inner/" in t.text(), "alpha's preview")
    t.send("q")
    assert t.finish() == 0


def test_keys_move_enter_go_up_and_filter(tree, tui_factory):
    t = tui_factory([tree])
    t.wait_for(ready, "the finished scan")
    t.send("j")
    t.wait_for(lambda t: t.row(38).startswith("beta/"), "beta selected")
    t.send("k")
    t.wait_for(lambda t: t.row(38).startswith("alpha/"), "alpha selected")
    t.send("\r")
    t.wait_for(lambda t: t.row(38).startswith("big.bin"), "inside alpha")
    t.send("\x1b[D")  # Left: back up, the cursor on alpha
    t.wait_for(lambda t: t.row(38).startswith("alpha/"), "back on alpha")
    t.send("/gam")
    t.wait_for(lambda t: "/gam" in t.row(39) and "enter keep" in t.row(39), "the typing hint")
    t.wait_for(lambda t: "alpha/" not in t.text() and "gamma.txt" in t.text(), "the filtered column")
    t.send("\x1b")
    t.wait_for(lambda t: "alpha/" in t.text() and "/gam" not in t.row(39), "the cleared filter")
    t.send("/zzz\r")
    t.wait_text("no matches for 'zzz'")
    t.send("\x1b")
    t.wait_text("alpha/")
    t.send("q")
    assert t.finish() == 0


def test_pick_writes_the_picks_file(tree, tui_factory, tmp_path):
    t = tui_factory([tree])
    t.wait_for(ready, "the finished scan")
    t.send("j ")  # pick beta
    t.wait_for(lambda t: "beta/ *" in t.text(), "the picked mark")
    picks = glob.glob(str(tmp_path / "cache" / "*.picks"))
    assert len(picks) == 1
    assert open(picks[0], "rb").read() == b"beta\0"
    t.send("p")
    t.wait_text("1 picked,")
    t.wait_for(lambda t: any(r.rstrip().endswith("  beta") for r in t.screen.display), "the pick's row")
    t.send(" ")  # unpick from the list
    t.wait_text("nothing picked: space picks the item at the cursor")
    assert open(picks[0], "rb").read() == b""
    t.send("q")
    assert t.finish() == 0


def test_info_lists_help_and_units(tree, tui_factory):
    t = tui_factory([tree])
    t.wait_for(ready, "the finished scan")
    t.send("i")
    t.wait_for(lambda t: "folders    1 below" in t.text() and "size       3." in t.text(), "the info panel")
    # The title is the full path, its middle cut to fit the panel.
    title = next(r for r in t.screen.display if "--" in r or "/alpha " in r)
    assert title.strip(" -").endswith("data/alpha") and title.strip(" -").startswith("/tmp/")
    assert "i close" in t.row(39)
    t.send("i")
    t.wait_for(lambda t: "folders    1 below" not in t.text(), "the panel closed")
    t.send("d")
    t.wait_text("every directory could be read")
    t.send("d")
    t.send("t")
    t.wait_for(lambda t: "alpha/big.bin" in t.text() and "t close" in t.row(39), "the largest files")
    t.send("t")
    t.send("?")
    t.wait_for(lambda t: t.row(0).startswith("keys") and "? or esc close" in t.row(39), "help")
    t.send("q")  # swallowed by help
    t.pump(0.3)
    assert t.proc.poll() is None and t.row(0).startswith("keys")
    t.send("?")
    t.wait_text("alpha/")
    assert "MiB" in t.row(0)
    t.send("u")
    t.wait_for(lambda t: " MB" in t.row(0) and "MiB" not in t.text(), "SI units")
    t.send("u")
    t.wait_for(lambda t: "MiB" in t.row(0), "binary units again")
    t.send("\x1b")
    assert t.finish() == 0


def colours(t):
    return {(c.fg, c.bg) for line in t.screen.buffer.values() for c in line.values()}


def test_no_color_draws_without_colour(tree, tui_factory):
    plain = tui_factory([tree], NO_COLOR="1")
    plain.wait_for(ready, "the finished scan")
    assert colours(plain) == {("default", "default")}
    assert b"\x1b[0;7m" in plain.raw or b";7m" in plain.raw  # the selection is reversed
    plain.send("q")
    assert plain.finish() == 0
    coloured = tui_factory([tree], NO_COLOR="")
    coloured.wait_for(ready, "the finished scan")
    assert len(colours(coloured)) > 1
    coloured.send("q")
    assert coloured.finish() == 0


def test_a_new_file_shows_as_growth(tree, tui_factory):
    t = tui_factory([tree])
    t.wait_for(ready, "the finished scan")
    write(tree / "beta" / "fresh.bin", 5 * 1024 * 1024)
    t0 = time.monotonic()
    t.wait_for(lambda t: any("+5.0 MiB" in r and "beta/" in r for r in t.screen.display), "beta's growth")
    assert time.monotonic() - t0 < 2.0 + 1.0  # two seconds, and the poll's slack
    t.send("q")
    assert t.finish() == 0


def test_quit_gives_the_terminal_back(tree, tui_factory):
    for key in ("q", "\x1b"):
        t = tui_factory([tree])
        t.wait_for(ready, "the finished scan")
        assert b"\x1b[?1049h" in t.raw and b"\x1b[?1006h" in t.raw
        modes = termios.tcgetattr(t.slave)
        assert not modes[3] & termios.ICANON  # raw while running
        t.send(key)
        assert t.finish() == 0
        assert t.raw.rindex(b"\x1b[?1049l") > t.raw.rindex(b"\x1b[?1049h")
        assert b"\x1b[?1000l" in t.raw and b"\x1b[?25h" in t.raw
        assert termios.tcgetattr(t.slave) == t.modes_before


def test_crafted_names_cannot_reach_the_terminal(tmp_path, tui_factory):
    root = tmp_path / "data"
    (root / "\x1b[31mevil\x07").mkdir(parents=True)
    write(root / "\x1b]0;title\x07", 4096)
    t = tui_factory([root])
    t.wait_for(lambda t: "evil" in t.text() and "scanning" not in t.row(0), "the crafted names")
    assert b"\x1b[31mevil" not in t.raw and b"\x1b]0;" not in t.raw
    assert "\ufffd[31mevil\ufffd/" in t.text()
    t.send("q")
    assert t.finish() == 0


def test_a_path_that_is_not_a_folder_never_takes_over(tmp_path, tui_factory):
    missing = tmp_path / "missing"
    t = tui_factory([missing])
    assert t.finish() == 1
    out = t.raw.decode()
    assert f"tallmap: {missing}: No such file or directory (os error 2)" in out
    assert b"\x1b[?1049h" not in t.raw
    afile = tmp_path / "afile"
    write(afile, 10)
    t = tui_factory([afile])
    assert t.finish() == 1
    assert f"tallmap: {afile}: Not a directory (os error 20)" in t.raw.decode()
    assert b"\x1b[?1049h" not in t.raw


def test_output_that_is_not_a_terminal_is_an_error(tree, tmp_path):
    proc = subprocess.run([sys.executable, "-c", WRAPPER, str(tree)], capture_output=True,
                          stdin=subprocess.DEVNULL, env=browser_env(str(tmp_path)), timeout=60)
    assert proc.returncode == 1
    assert proc.stdout == b""
    assert f"tallmap: {tree}: ".encode() in proc.stderr and b"terminal" in proc.stderr


def test_keys_are_answered_while_the_first_scan_runs(tmp_path, tui_factory):
    root = tmp_path / "wide"
    for i in range(40):
        for j in range(100):
            (root / f"d{i}" / f"e{j}").mkdir(parents=True)
    t = tui_factory([root])
    t.wait_for(lambda t: t.row(0).startswith("~/wide"), "the first frame")
    took = []
    for key, shown in (("?", lambda t: t.row(0).startswith("keys")), ("?", lambda t: t.row(0).startswith("~/wide"))):
        t0 = time.monotonic()
        t.send(key)
        t.wait_for(shown, "the answer to " + key)
        took.append(time.monotonic() - t0)
    print(f"key answers while scanning: {[round(x * 1000) for x in took]} ms")
    assert max(took) < 1.0  # generous: the loop never waits on the scan
    t.send("q")
    assert t.finish() == 0
