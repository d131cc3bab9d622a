"""Live scans from Python that follow everything through one mark on the
root's filesystem: as root, with fewer inotify watches allowed than the
tree has folders, `follows_all()` holds and every change is reported.

The watch limit is the machine's; it is restored afterwards, whatever
happens."""

import os
import threading
import time

import pytest

import tallmap
from tallmap import Event
from conftest import folder_totals

PATIENCE = 20.0
WATCH_LIMIT = "/proc/sys/fs/inotify/max_user_watches"


@pytest.fixture
def few_watches():
    if os.geteuid() != 0:
        pytest.skip("a filesystem mark and the watch limit need root")
    with open(WATCH_LIMIT) as f:
        old = f.read().strip()
    with open(WATCH_LIMIT, "w") as f:
        f.write("40")
    try:
        yield 40
    finally:
        with open(WATCH_LIMIT, "w") as f:
            f.write(old)


def test_a_tree_beyond_the_watch_limit_is_followed_whole(tmp_path, few_watches):
    for i in range(100):
        (tmp_path / f"d{i % 10}" / f"e{i}").mkdir(parents=True)
    lv = tallmap.live(tmp_path, interval=0.05)
    timer = threading.Timer(PATIENCE, lv.close)
    timer.start()
    seen = []
    try:
        for ev in lv:
            seen.append(ev)
            if isinstance(ev, Event.Ready):
                break
        assert isinstance(seen[-1], Event.Ready)
        assert len(seen[-1].tree) > few_watches
        assert lv.follows_all()
        deep = tmp_path / "d7" / "e57"
        (deep / "new").write_bytes(b"y" * 70_000)
        for ev in lv:
            seen.append(ev)
            if isinstance(ev, Event.Changed) and any(
                str(path) == str(deep) and size > 0 for path, size in ev.changes
            ):
                break
        else:
            pytest.fail(f"the new file was never reported: {seen}")
        assert folder_totals(seen[-1].tree) == folder_totals(tallmap.scan(tmp_path))
        assert lv.follows_all()
    finally:
        timer.cancel()
        lv.close()
