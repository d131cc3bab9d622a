"""Uses an installed tallmap the way a user would, without the test tools:
tools/test.sh runs it with the Python of a fresh virtual environment that
holds only a wheel or the sdist (and pyarrow when there is a wheel of it
for that Python), from a folder outside the checkout so that nothing but
the installed module can be imported.

  installed_use.py FOLDER [--arrow] [--live]

scans a small tree it makes in FOLDER and checks its sizes; --arrow reads
the tree through pyarrow, or takes the Arrow stream capsule when pyarrow
is missing; --live follows the tree until the scan is ready."""

import os
import pathlib
import sys

import tallmap

FILE_BYTES = 64 * 1024


def make_tree(root: pathlib.Path) -> None:
    """Four folders, one file of FILE_BYTES (written, so not sparse)."""
    (root / "a" / "b").mkdir(parents=True)
    (root / "c").mkdir()
    (root / "a" / "b" / "data").write_bytes(b"x" * FILE_BYTES)


def check_scan(root: pathlib.Path) -> tallmap.Tree:
    tree = tallmap.scan(root)
    names = sorted(tree.name(i) for i in tree.children(0))
    assert names == ["a", "c"], names
    b = tree.find(root / "a" / "b")
    assert b is not None, "a/b not found"
    assert tree.size(b) >= FILE_BYTES, tree.size(b)
    assert tree.size(0) >= tree.size(b), (tree.size(0), tree.size(b))
    return tree


def check_arrow(tree: tallmap.Tree) -> str:
    try:
        import pyarrow
    except ImportError:
        capsule = tree.__arrow_c_stream__()
        assert '"arrow_array_stream"' in repr(capsule), repr(capsule)
        return "Arrow stream capsule (no pyarrow for this Python)"
    table = pyarrow.table(tree)
    assert table.num_rows == 4, table.num_rows
    names = table.column("name").to_pylist()
    assert sorted(names[1:]) == ["a", "b", "c"], names
    assert table.column("size").to_pylist()[0] == tree.size(0)
    return f"pyarrow {pyarrow.__version__}: {table.num_rows} rows"


def check_live(root: pathlib.Path) -> str:
    seen = []
    with tallmap.live(root, interval=0.05) as following:
        for event in following:
            seen.append(type(event).__name__)
            if isinstance(event, tallmap.Event.Ready):
                assert event.tree.size(0) >= FILE_BYTES, event.tree.size(0)
                break
            assert isinstance(event, tallmap.Event.Scanning), event
    return "live: " + ", ".join(seen)


def main(argv: list[str]) -> int:
    root = pathlib.Path(argv[0]) / "tree"
    make_tree(root)
    tree = check_scan(root)
    lines = [f"{tallmap.__file__}: scanned {tree.size(0)} bytes"]
    if "--arrow" in argv:
        lines.append(check_arrow(tree))
    if "--live" in argv:
        lines.append(check_live(root))
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
