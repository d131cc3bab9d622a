"""The browser's looks at the disk end to end: labels answered off the UI
thread still reach the screen, and two browsers on one root keep each
other's picks."""

import glob

from browser_tui import ready, tui_factory, write  # noqa: F401

TAG = b"Signature: 8a477f597d28d172789f06886806bc55\n"


def test_labels_reach_the_screen(tmp_path, tui_factory):
    root = tmp_path / "data"
    (root / "tagged").mkdir(parents=True)
    (root / "tagged" / "CACHEDIR.TAG").write_bytes(TAG)
    write(root / "tagged" / "blob.bin", 512 * 1024)
    (root / "proj" / "target").mkdir(parents=True)
    write(root / "proj" / "Cargo.toml", 1024)
    write(root / "proj" / "target" / "out.bin", 64 * 1024)
    t = tui_factory([root])
    t.wait_for(lambda t: "scanning" not in t.row(0) and "tagged/" in t.text(), "the finished scan")
    # The largest row is selected: its label shows in the selected-item line.
    t.wait_for(lambda t: t.row(38).startswith("tagged/") and "cache" in t.row(38), "the tag's label")
    t.send("j\r")  # into proj, on target
    t.wait_for(lambda t: t.row(38).startswith("target/") and "cache: cargo" in t.row(38),
               "the label of a marker beside it")
    t.send("q")
    assert t.finish() == 0


def test_two_browsers_on_one_root_keep_each_others_picks(tmp_path, tui_factory):
    root = tmp_path / "data"
    for name, size in (("alpha", 300), ("beta", 200), ("gamma", 100)):
        (root / name).mkdir(parents=True)
        write(root / name / "f.bin", size * 1024)
    one = tui_factory([root])
    two = tui_factory([root])
    one.wait_for(ready, "the first browser's scan")
    two.wait_for(ready, "the second browser's scan")
    one.send(" ")  # alpha
    one.wait_for(lambda t: "alpha/ *" in t.text(), "alpha picked")
    two.send("j ")  # beta, in a browser that read no picks
    two.wait_for(lambda t: "beta/ *" in t.text() and "alpha/ *" in t.text(),
                 "both picks in the second browser")
    one.send("jj ")  # gamma
    one.wait_for(lambda t: "gamma/ *" in t.text() and "beta/ *" in t.text(), "all three in the first")
    [picks] = glob.glob(str(tmp_path / "cache" / "*.picks"))
    assert open(picks, "rb").read() == b"alpha\0beta\0gamma\0"
    two.send("k ")  # unpick alpha in the second
    two.wait_for(lambda t: "alpha/ *" not in t.text() and "gamma/ *" in t.text(), "alpha unpicked")
    assert open(picks, "rb").read() == b"beta\0gamma\0"
    for t in (one, two):
        t.send("q")
        assert t.finish() == 0
