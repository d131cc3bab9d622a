"""Live scans from Python where files have links in several folders, and
where filesystems are mounted over folders below the root: once the disk
is quiet, the live tree is what a fresh scan gives.

Which folder counts a file with several links is up to whichever listing
meets it first, so a folder's size is compared only where that cannot
matter (every link below the root is inside the folder, or none is); the
root always is. Mounting needs root: those tests skip elsewhere and always
unmount."""

import os
import random
import shutil
import subprocess
import threading

import pytest

import tallmap
from tallmap import Event

PATIENCE = 30.0


def split_folders(root):
    """Relative paths of the folders whose size depends on which link of a
    file is counted."""
    holders = {}
    root_dev = os.lstat(root).st_dev
    for here, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if os.lstat(os.path.join(here, d)).st_dev == root_dev]
        rel = os.path.relpath(here, root)
        rel = "" if rel == "." else rel
        for f in files:
            st = os.lstat(os.path.join(here, f))
            if st.st_nlink > 1:
                holders.setdefault((st.st_dev, st.st_ino), []).append(rel)
    split = set()
    for folders in holders.values():
        below = {}
        for f in folders:
            parts = f.split("/") if f else []
            for n in range(len(parts) + 1):
                at = "/".join(parts[:n])
                below[at] = below.get(at, 0) + 1
        split |= {at for at, n in below.items() if n < len(folders)}
    return split


def summary(tree, split):
    """Relative path -> size (None where links split it) of every folder."""
    out = {}
    todo = [0]
    root = tree.path(0)
    while todo:
        f = todo.pop()
        rel = os.path.relpath(tree.path(f), root)
        rel = "" if rel == "." else rel
        out[rel] = None if rel in split else tree.size(f)
        todo.extend(tree.children(f))
    return out


def settles(lv, root):
    """Reads events until the live tree equals a fresh scan; the summaries
    of the last live tree and the disk."""
    split = split_folders(root)
    want = summary(tallmap.scan(root), split)
    got = None
    timer = threading.Timer(PATIENCE, lv.close)
    timer.start()
    try:
        for ev in lv:
            if isinstance(ev, (Event.Ready, Event.Changed)):
                got = summary(ev.tree, split)
                if got == want:
                    break
    finally:
        timer.cancel()
    return got, want


def write(path, n):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(os.urandom(n))


def linked_copy(src, dst):
    subprocess.run(["cp", "-al", str(src), str(dst)], check=True)


def ready(lv):
    timer = threading.Timer(PATIENCE, lv.close)
    timer.start()
    try:
        for ev in lv:
            if isinstance(ev, Event.Ready):
                return ev.tree
    finally:
        timer.cancel()
    pytest.fail("no Ready")


def big_photo(d):
    write(d / "photos" / "big.raw", 5 << 20)
    (d / "backup").mkdir()


def daily(d):
    for i in range(5):
        write(d / "daily.0" / "s" / f"f{i}", 200_000)
    linked_copy(d / "daily.0", d / "daily.1")


def tree_of_files(d):
    for i in range(5):
        write(d / "src" / "s" / f"f{i}", 200_000)


CASES = [
    ("ln across folders", big_photo,
     lambda d: os.link(d / "photos" / "big.raw", d / "backup" / "big.raw")),
    ("cp -al", tree_of_files, lambda d: linked_copy(d / "src", d / "copy")),
    # Whichever copy the scan counted, one of the two removes it.
    ("rm -rf daily.0", daily, lambda d: shutil.rmtree(d / "daily.0")),
    ("rm -rf daily.1", daily, lambda d: shutil.rmtree(d / "daily.1")),
]


@pytest.mark.parametrize("before, change", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_links_across_folders_are_counted_once_after_quiet(tmp_path, before, change):
    before(tmp_path)
    with tallmap.live(tmp_path, interval=0.05) as lv:
        ready(lv)
        change(tmp_path)
        got, want = settles(lv, tmp_path)
    assert got == want
    assert got[""] == tallmap.scan(tmp_path).size(0)


def test_churn_with_links_across_folders(tmp_path):
    rng = random.Random(77)
    for i in range(6):
        write(tmp_path / f"d{i % 2}" / f"e{i}" / "f", 4000 * (i + 1))

    def entries(dirs):
        out = [tmp_path] if dirs else []
        for here, ds, fs in os.walk(tmp_path):
            out += [os.path.join(here, x) for x in (ds if dirs else fs)]
        return sorted(map(str, out))

    serial = iter(range(10**6))
    with tallmap.live(tmp_path, interval=0.05) as lv:
        ready(lv)
        for _ in range(6):
            for _ in range(10):
                dirs, files = entries(True), entries(False)
                inner = dirs[1:]
                op = rng.randrange(6)
                if op in (0, 1) and files:  # a link in another folder
                    os.link(rng.choice(files), os.path.join(rng.choice(dirs), f"h{next(serial)}"))
                elif op == 2 and files:  # either side of a link, or a plain file
                    os.remove(rng.choice(files))
                elif op == 3 and inner:
                    src, to = rng.choice(inner), rng.choice(dirs)
                    if to != src and not to.startswith(src + "/"):
                        linked_copy(src, os.path.join(to, f"c{next(serial)}"))
                elif op == 4 and len(inner) > 2:
                    shutil.rmtree(rng.choice(inner))
                else:
                    write(tmp_path / f"n{next(serial)}" / "x", 1 + rng.randrange(50_000))
            got, want = settles(lv, tmp_path)
            assert got == want


def mount(*args):
    subprocess.run(["mount", *args], check=True)


def unmount(point):
    subprocess.run(["umount", "-l", str(point)], check=False)


needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="mounting needs root")


@needs_root
def test_tmpfs_mounted_over_a_folder_and_taken_off(tmp_path):
    for i in range(3):
        write(tmp_path / "hide" / f"f{i}", 100_000)
    write(tmp_path / "keep" / "k", 4000)
    with tallmap.live(tmp_path, interval=0.05) as lv:
        before = ready(lv).size(0)
        mounted = False
        try:
            mount("-t", "tmpfs", "none", str(tmp_path / "hide"))
            mounted = True
            got, want = settles(lv, tmp_path)
            assert got == want
            assert got[""] < before
            write(tmp_path / "hide" / "on-tmpfs", 50_000)
            subprocess.run(["umount", str(tmp_path / "hide")], check=True)
            mounted = False
            got, want = settles(lv, tmp_path)
            assert got == want
            assert got[""] == before
        finally:
            if mounted:
                unmount(tmp_path / "hide")


@needs_root
def test_bind_mount_appearing(tmp_path):
    write(tmp_path / "src" / "s1" / "f", 30_000)
    (tmp_path / "b").mkdir()
    with tallmap.live(tmp_path, interval=0.05) as lv:
        ready(lv)
        try:
            mount("--bind", str(tmp_path / "src"), str(tmp_path / "b"))
            got, want = settles(lv, tmp_path)
            assert got == want
            assert "b/s1" in got
        finally:
            unmount(tmp_path / "b")
