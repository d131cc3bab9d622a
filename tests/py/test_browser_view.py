"""The browser's view end to end: lists never stay scrolled past their end,
the header says where the user is, an empty folder says so, and a rescan
keeps the user's place."""

import os
import re
import time

import pytest

from browser_tui import tui_factory, write  # noqa: F401


@pytest.fixture
def growing(tmp_path):
    """`d` with 30 subfolders d01..d30, each larger than the one before, so
    the column lists them d30 first and d01 last."""
    root = tmp_path / "d"
    for i in range(1, 31):
        (root / f"d{i:02}").mkdir(parents=True)
        write(root / f"d{i:02}" / "blob", i * 8192)
    return root


def current_names(t):
    """The folder names of the current column, top to bottom (the first
    column at widths below 100, where the layout has no parent column)."""
    out = []
    for y in range(1, t.rows - 2):  # above the selected-item line
        m = re.search(r"(d\d\d)/", t.row(y)[:59])
        if m:
            out.append(m.group(1))
    return out


def item_name(t):
    """The name in the selected-item line (the row above the hints)."""
    m = re.match(r"(\S+)/", t.row(t.rows - 2))
    return m.group(1) if m else None


ALL = [f"d{i:02}" for i in range(30, 0, -1)]


def wait_ready(t):
    t.wait_for(lambda t: "scanning" not in t.row(0) and "d30/" in t.text(), "the finished scan")


def test_a_taller_terminal_shows_every_row_again(growing, tui_factory):
    t = tui_factory([growing], 100, 12)
    wait_ready(t)
    t.send("j" * 15)
    t.wait_for(lambda t: item_name(t) == "d15", "the cursor on the 16th row")
    assert current_names(t) == ALL[7:16]  # 9 rows, scrolled
    t.resize(100, 40)
    t.wait_for(lambda t: current_names(t) == ALL, "all 30 rows from the top")
    t.send("k")
    t.wait_for(lambda t: item_name(t) == "d16", "the cursor one row up")
    assert current_names(t) == ALL
    t.send("q")
    assert t.finish() == 0


def test_a_filter_after_the_end_shows_every_match(growing, tui_factory):
    t = tui_factory([growing], 100, 12)
    wait_ready(t)
    t.send("G")
    t.wait_for(lambda t: item_name(t) == "d01", "the cursor on the last row")
    t.send("/d0")
    # d01..d09 match; the cursor stays on d01, the last of nine rows that
    # fill the column exactly.
    t.wait_for(lambda t: current_names(t) == ALL[21:], "the nine matches")
    assert item_name(t) == "d01"
    t.send("\r")
    t.send("k")
    t.wait_for(lambda t: item_name(t) == "d02", "the cursor moved inside the matches")
    assert current_names(t) == ALL[21:]
    t.send("q")
    assert t.finish() == 0


def test_a_storm_of_resizes_leaves_a_full_column(growing, tui_factory):
    t = tui_factory([growing], 100, 12)
    wait_ready(t)
    t.send("j" * 20)
    t.wait_for(lambda t: item_name(t) == "d10", "the cursor on the 21st row")
    for cols, rows in [(100, 6), (120, 40), (60, 5), (100, 30), (80, 4), (140, 50), (100, 8)] * 4:
        t.resize(cols, rows)
        t.pump(0.01)
    t.resize(100, 24)
    # 21 rows high: the cursor (row 20) pins the list no further than row 9,
    # the last first row that fills the column.
    t.wait_for(lambda t: current_names(t) == ALL[9:], "a full column ending at the last row")
    assert item_name(t) == "d10"
    t.send("g")
    t.wait_for(lambda t: current_names(t) == ALL[:21] and item_name(t) == "d30", "the top")
    t.send("q")
    assert t.finish() == 0


WIDE = ["日本語のフォルダ", "второй-уровень", "第三层目录", "vierte-ebene", "e"]


@pytest.mark.parametrize("cols", [40, 120])
def test_the_header_says_where_you_are(tmp_path, tui_factory, cols):
    root = tmp_path / "data"
    deepest = root.joinpath(*WIDE)
    deepest.mkdir(parents=True)
    write(deepest / "f.bin", 64 * 1024)
    t = tui_factory([root], cols, 20)
    t.wait_for(lambda t: "scanning" not in t.row(0) and "日本語" in t.text(), "the finished scan")
    assert t.row(0).startswith("~/data  ")
    t.send("l" * 5)
    t.wait_for(lambda t: "f.bin" in t.row(1), "five levels down")
    head = t.row(0)
    if cols >= 100:
        assert head.startswith("~/data/" + "/".join(WIDE) + "  ")
    else:
        # Half the screen or more, its middle cut, its ends kept.
        assert head.startswith("~/data/日本") and "…" in head
        assert re.search(r"…\S*/e  \S", head), head
    t.send("q")
    assert t.finish() == 0


def test_an_empty_folder_says_so(tmp_path, tui_factory):
    root = tmp_path / "data"
    (root / "full").mkdir(parents=True)
    (root / "hollow").mkdir()
    write(root / "full" / "f.bin", 64 * 1024)
    t = tui_factory([root], 100, 20, NO_COLOR="1")
    t.wait_for(lambda t: "scanning" not in t.row(0) and "hollow/" in t.text(), "the finished scan")
    t.send("j")
    t.wait_for(lambda t: t.row(18).startswith("hollow/"), "hollow selected")
    t.send("l")
    t.wait_for(lambda t: "(empty folder)" in t.row(1), "the empty folder's row")
    t.send("jki")
    t.send("/")  # typing: a key that is sure to be drawn, so the keys before it were
    t.wait_for(lambda t: "enter keep" in t.row(19), "the typing hint")
    assert "(empty folder)" in t.row(1)
    assert t.reversed_rows() == []  # nothing selected
    assert t.row(18).strip() == ""  # no selected-item line
    t.send("\x1b")
    t.wait_for(lambda t: "enter keep" not in t.row(19), "typing stopped")
    t.send("h")
    t.wait_for(lambda t: t.row(18).startswith("hollow/"), "back on hollow")
    t.send("q")
    assert t.finish() == 0


def chain_with_filler(root, fill):
    """root/p1/p2/p3/p4/p5 holding cache1..cache3, and beside every folder
    of the chain `fill` folders with ten empty folders each, so that a scan
    takes long enough to send snapshots before it reaches the chain's end."""
    chain = [root.joinpath(*[f"p{i}" for i in range(1, n + 1)]) for n in range(0, 6)]
    for n, size in (("cache1", 3), ("cache2", 2), ("cache3", 1)):
        (chain[-1] / n).mkdir(parents=True)
        write(chain[-1] / n / "blob", size * 64 * 1024)
    for folder in chain:
        for j in range(fill):
            for k in range(10):
                os.makedirs(folder / f"w{j:04}" / f"v{k}")
    return "~/data/" + "/".join(f"p{i}" for i in range(1, 6))


def test_a_rescan_keeps_the_place(tmp_path, tui_factory):
    place = chain_with_filler(tmp_path / "data", 800)  # 48,000 folders
    t = tui_factory([tmp_path / "data"], 120, 30, NO_COLOR="1")
    t.wait_for(lambda t: "scanning" not in t.row(0) and "p1/" in t.text(), "the finished scan", 120)
    for i in range(1, 6):
        t.send(f"/p{i}\rl")
    t.send("j")
    t.wait_for(lambda t: t.row(0).startswith(place + "  ") and t.row(28).startswith("cache2/"),
               "cache2 selected five levels down")
    mark = len(t.raw)
    t.send("S")
    t.wait_for(lambda t: b"scanning" in t.raw[mark:], "the rescan")
    # While it runs the place may show an ancestor, never another row of
    # the folder once the folder is back.
    above = False
    end = time.monotonic() + 120
    while "scanning" in t.row(0):
        assert time.monotonic() < end, t.text()
        t.pump()
        above = above or not t.row(0).startswith(place + "  ")
    t.wait_for(lambda t: t.row(0).startswith(place + "  ") and t.row(28).startswith("cache2/"),
               "the same folder and row after the rescan")
    print("an ancestor was shown during the rescan" if above else "the scan reached the place at once")
    t.send("q")
    assert t.finish() == 0
