"""The mouse in the browser, end to end: SGR mouse reports written to the
pseudo-terminal, and the outcome read from the screen.

On a 120x40 screen the columns sit at fixed cells: at the root the current
column is x 0-59 and the preview x 61-100; one level down the parent column
is x 0-23, the current column x 25-83 and the preview x 85-119. Column rows
start at y 1; y 38 is the selected-item line and y 39 the hints.

What is selected is read back exactly with "o": without a display the
browser cannot open anything and shows "path: " with the full path of the
selected item instead, which names the folder shown and the selected row."""

import time

import pytest

from browser_tui import Tui, quit_cleanly, tui_factory, write  # noqa: F401

KIB = 1024


def where(t):
    """The full path of the selected item (see the module's docstring)."""
    t.send("x")  # ignored by the browser, but clears an earlier status line
    t.wait_for(lambda t: "q quit" in t.row(t.rows - 1), "the hint line")
    t.send("o")
    t.wait_for(lambda t: t.row(t.rows - 1).startswith("path: "), "the path of the selection")
    return t.row(t.rows - 1)[len("path: "):].rstrip()


def item(t):
    return t.row(t.rows - 2)


C = Tui.left_click


@pytest.fixture
def nest(tmp_path):
    """At the root: alpha/, beta/, gamma.txt (y 1-3). alpha's rows, also its
    preview at the root: inner/, outer/, big.bin."""
    root = tmp_path / "data"
    for d in ("alpha/inner", "alpha/outer", "beta"):
        (root / d).mkdir(parents=True)
    write(root / "alpha" / "inner" / "one.bin", 1024 * KIB)
    write(root / "alpha" / "inner" / "two.bin", 512 * KIB)
    write(root / "alpha" / "inner" / "three.bin", 256 * KIB)
    write(root / "alpha" / "outer" / "p.bin", 192 * KIB)
    write(root / "alpha" / "outer" / "q.bin", 128 * KIB)
    write(root / "alpha" / "big.bin", 64 * KIB)
    write(root / "beta" / "small.bin", 96 * KIB)
    write(root / "gamma.txt", 8 * KIB)
    return root


def open_nest(tui_factory, nest):
    t = tui_factory([nest])
    t.wait_for(lambda t: "scanning" not in t.row(0) and "gamma.txt" in t.text() and "big.bin" in t.text(),
               "the finished scan with alpha's preview")
    return t


def test_a_click_selects_what_is_under_it(nest, tui_factory):
    t = open_nest(tui_factory, nest)
    steps = [
        ("a row of the current column", C(5, 2), "beta"),
        ("a file row at the column's right edge", C(59, 3), "gamma.txt"),
        ("below the last row", C(5, 12), "gamma.txt"),
        ("the header", C(5, 0), "gamma.txt"),
        ("the gap between two columns", C(60, 1), "gamma.txt"),
        ("the selected-item line", C(5, 38), "gamma.txt"),
        ("the right button", Tui.press(5, 1, 2) + Tui.release(5, 1, 2), "gamma.txt"),
        ("the empty preview of a file", C(70, 1), "gamma.txt"),
        ("a folder row", C(5, 1), "alpha"),
        # The preview enters the selected folder and selects the clicked name.
        ("a row of the preview", C(70, 2), "alpha/outer"),
        ("below the parent column's last row", C(2, 20), "alpha/outer"),
        # The parent column goes up to its folder and selects the clicked name.
        ("a row of the parent column", C(5, 3), "gamma.txt"),
    ]
    for what, clicks, expected in steps:
        t.send(clicks)
        assert where(t) == str(nest / expected), what
    quit_cleanly(t)


@pytest.mark.parametrize("before,clicks,shows,expected", [
    pytest.param("", [C(5, 1)] * 2, "big.bin", "alpha/inner", id="folder-in-current"),
    pytest.param("", [C(5, 3)] * 2, "gamma.txt", "gamma.txt", id="file-only-selected"),
    # The first click goes up to the root and selects beta, the second enters it.
    pytest.param("\r", [C(5, 2)] * 2, "small.bin", "beta/small.bin", id="folder-in-parent"),
    # The first click enters alpha with outer selected, the second enters outer.
    pytest.param("", [C(64, 2)] * 2, "p.bin", "alpha/outer/p.bin", id="folder-in-preview-left"),
    # The second press lands in the new preview, where outer's files may not
    # be listed yet: it still enters what the first press selected.
    pytest.param("", [C(95, 2)] * 2, "p.bin", "alpha/outer/p.bin", id="folder-in-preview-right"),
    # The tracker forgets a double click: the third click only selects.
    pytest.param("", [C(40, 1)] * 3, "big.bin", "alpha/inner", id="three-clicks"),
    pytest.param("", [C(5, 2), C(6, 2)], "small.bin", "beta", id="neighbouring-cells"),
])
def test_a_double_click_enters(nest, tui_factory, before, clicks, shows, expected):
    t = open_nest(tui_factory, nest)
    if before:
        t.send(before)
        t.wait_for(lambda t: item(t).startswith("inner/"), "inside alpha")
    t.send("".join(clicks))  # one write: well within the double-click time
    t.wait_text(shows)
    assert where(t) == str(nest / expected)
    quit_cleanly(t)


def test_clicks_further_apart_than_the_double_click_time_only_select(nest, tui_factory):
    t = open_nest(tui_factory, nest)
    t.send(C(5, 2))
    t.wait_for(lambda t: item(t).startswith("beta/"), "beta selected")
    time.sleep(0.6)  # the first click is on screen, so it was taken more than 0.4 s before the next
    t.send(C(5, 2))
    assert where(t) == str(nest / "beta")
    quit_cleanly(t)


def test_the_wheel_moves_the_cursor_of_the_current_column(nest, tui_factory):
    t = open_nest(tui_factory, nest)
    t.wheel(10, 20, down=True, times=2)
    assert where(t) == str(nest / "gamma.txt")
    t.wheel(10, 20, down=True)  # past the last row: stays
    assert where(t) == str(nest / "gamma.txt")
    t.wheel(10, 20, down=False)
    assert where(t) == str(nest / "beta")
    t.wheel(10, 0, down=False)  # on the header: nothing
    assert where(t) == str(nest / "beta")
    quit_cleanly(t)


def test_a_mouse_event_in_the_columns_clears_the_status_line(nest, tui_factory):
    t = open_nest(tui_factory, nest)
    t.send("jj")
    assert where(t) == str(nest / "gamma.txt")  # leaves "path: ..." on the last row
    t.send(C(5, 0))  # outside the columns: not counted
    t.send("?")  # the help screen (drawn by the shell, so the status stays) ...
    t.wait_for(lambda t: t.row(0).startswith("keys"), "help")
    t.send("?")  # ... and back: the click above was taken by now
    t.wait_for(lambda t: t.row(0).startswith("~/data"), "the browser")
    assert t.row(39).startswith("path: ")
    t.wheel(70, 10)  # the wheel over the empty preview counts
    t.wait_for(lambda t: "q quit" in t.row(39), "the hints instead of the status")
    assert where(t) == str(nest / "gamma.txt")
    quit_cleanly(t)


def test_mouse_in_the_lists_and_overlays(nest, tui_factory):
    t = open_nest(tui_factory, nest)
    # Largest files: no heading, so screen row y is entry y - 1.
    t.send("t")
    t.wait_for(lambda t: "alpha/inner/one.bin" in t.row(1) and "gamma.txt" in t.row(8), "the largest files")
    t.send(C(10, 4))
    assert where(t) == str(nest / "alpha/outer/p.bin")
    t.wheel(10, 4, down=False)
    assert where(t) == str(nest / "alpha/inner/three.bin")
    t.wheel(10, 4, down=True, times=20)
    assert where(t) == str(nest / "gamma.txt")
    t.send(C(10, 20))  # below the last entry
    assert where(t) == str(nest / "gamma.txt")
    t.send("t")
    t.wait_for(lambda t: "alpha/inner/one.bin" not in t.text(), "the columns again")
    # Picks: the first row is the heading, entries follow.
    t.send("j j ")
    t.wait_for(lambda t: "gamma.txt *" in t.text() and "beta/ *" in t.text(), "two picks")
    t.send("p")
    t.wait_for(lambda t: "2 picked," in t.row(1) and t.row(3).rstrip().endswith("gamma.txt"), "the picks list")
    t.send(C(10, 3))
    assert where(t) == str(nest / "gamma.txt")
    t.send(C(12, 1))  # the heading
    assert where(t) == str(nest / "gamma.txt")
    t.wheel(10, 3, down=False)
    assert where(t) == str(nest / "beta")
    t.send("p")
    t.wait_for(lambda t: "2 picked," not in t.text(), "the columns again")
    assert where(t) == str(nest / "gamma.txt")
    # The info panel and the help screen take no clicks.
    for opened, closed in (("i", "i"), ("?", "\x1b")):
        t.send(opened)
        t.wait_for(lambda t: "size " in t.text() or t.row(0).startswith("keys"), "the overlay " + opened)
        t.send(C(5, 1) + C(5, 1))
        t.wheel(5, 5, down=False)
        t.send(closed)
        t.wait_for(lambda t: t.row(0).startswith("~/data") and "size " not in t.text(), "the overlay closed")
        assert where(t) == str(nest / "gamma.txt"), opened
    quit_cleanly(t)


@pytest.fixture
def many(tmp_path):
    """60 folders f00..f59, largest first, so a 37-row column scrolls; f00
    holds 50 files g00..g49, largest first, for a preview that scrolls."""
    root = tmp_path / "many"
    for i in range(60):
        (root / f"f{i:02d}").mkdir(parents=True)
        if i:
            write(root / f"f{i:02d}" / "x.bin", (60 - i) * 4 * KIB)
    for j in range(50):
        write(root / "f00" / f"g{j:02d}", (50 - j) * 4 * KIB)
    return root


def open_many(tui_factory, many):
    t = tui_factory([many])
    t.wait_for(lambda t: "scanning" not in t.row(0) and "f36/" in t.row(37) and "g36" in t.row(37),
               "the finished scan with f00's preview")
    return t


def last_word(text):
    words = text.split()
    return words[-1] if words else ""


def current(t, y):
    """The name on row y of the current column at the root."""
    return last_word(t.row(y)[:60])


def preview(t, y):
    """The name on row y of the preview at the root."""
    return last_word(t.row(y)[61:101])


def parent(t, y):
    """The name on row y of the parent column one level down."""
    return last_word(t.row(y)[:24])


def test_clicks_and_wheel_in_a_scrolled_column(many, tui_factory):
    t = open_many(tui_factory, many)
    t.send("G")
    t.wait_for(lambda t: current(t, 37) == "f59/", "the last row at the bottom")
    assert current(t, 1) == "f23/"
    t.send(C(5, 1))  # the first visible row, not the first row
    assert where(t) == str(many / "f23")
    t.wheel(5, 1, down=False)
    t.wait_for(lambda t: current(t, 1) == "f22/", "the column scrolled with the cursor")
    assert where(t) == str(many / "f22")
    quit_cleanly(t)


def test_the_wheel_scrolls_the_preview(many, tui_factory):
    t = open_many(tui_factory, many)
    t.wheel(70, 5, times=3)
    t.wait_for(lambda t: preview(t, 1) == "g03", "the preview scrolled by three")
    t.wheel(70, 5, times=30)
    # It stops where the last row reaches the bottom.
    t.wait_for(lambda t: preview(t, 37) == "g49", "the preview at its end")
    assert preview(t, 1) == "g13"
    t.wheel(70, 5, down=False)
    t.wait_for(lambda t: preview(t, 1) == "g12", "one row back")
    assert where(t) == str(many / "f00")  # the cursor stayed
    quit_cleanly(t)


def test_the_wheel_scrolls_the_parent_column_and_a_click_lands_on_what_it_shows(many, tui_factory):
    t = open_many(tui_factory, many)
    t.send("\r")
    t.wait_for(lambda t: parent(t, 1) == "f00/" and "g00" in t.row(1)[25:84], "inside f00")
    t.wheel(5, 5, times=3)
    t.wait_for(lambda t: parent(t, 1) == "f03/", "the parent column scrolled")
    assert "g00" in t.row(1)[25:84]  # the current column did not move
    t.send(C(5, 1))
    assert where(t) == str(many / "f03")
    quit_cleanly(t)


def test_the_wheel_on_the_parent_column_scrolls_from_what_it_shows(many, tui_factory):
    t = open_many(tui_factory, many)
    t.send("G\r")
    t.wait_for(lambda t: parent(t, 37) == "f59/" and "x.bin" in t.row(1)[25:84], "inside f59")
    assert parent(t, 1) == "f23/"
    # f59 is the last row and already at the bottom, so down cannot move it;
    # up moves one row from what is shown, not from the top of the list.
    t.wheel(5, 5)
    t.wheel(5, 5, down=False)
    t.wait_for(lambda t: parent(t, 1) != "f23/", "the parent column scrolled")
    assert parent(t, 1) == "f22/"
    quit_cleanly(t)

