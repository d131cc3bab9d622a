"""Live following under pressure, from Python: it says when the kernel
refuses it watches or a notification instance and wins them back, an
unread `Live` holds about one tree however much changes, one `Live` costs
few threads, and its warnings reach Python's `logging`.

The kernel's limits are lowered in a forked child inside a user namespace
of its own, whose inotify limits and process count belong to it alone, so
nothing outside the child ever sees a lowered limit."""

import asyncio
import ctypes
import logging
import os
import resource
import threading
import time

import pytest

import tallmap
from tallmap import Event

from conftest import drop_to_nobody, folder_totals, run_in_child  # noqa: E402

# How long anything that should come at once may take on a loaded machine.
PATIENCE = 15.0
CLONE_NEWUSER = 0x10000000
PR_SET_DUMPABLE = 4

libc = ctypes.CDLL(None, use_errno=True)


def enter_user_namespace(as_nobody=False):
    """Makes the calling (forked) process the root of a new user namespace,
    optionally as `nobody` of the machine, whose limits it may then set."""
    if as_nobody:
        drop_to_nobody()
        libc.prctl(PR_SET_DUMPABLE, 1, 0, 0, 0)  # or /proc/self stays root's
    uid, gid = os.geteuid(), os.getegid()
    if libc.unshare(CLONE_NEWUSER) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWUSER)")
    with open("/proc/self/uid_map", "w") as f:
        f.write(f"0 {uid} 1")
    with open("/proc/self/setgroups", "w") as f:
        f.write("deny")
    with open("/proc/self/gid_map", "w") as f:
        f.write(f"0 {gid} 1")


def set_user_limit(name, value):
    with open(f"/proc/sys/user/{name}", "w") as f:
        f.write(str(value))


def _namespace_works(as_nobody):
    enter_user_namespace(as_nobody)
    set_user_limit("max_inotify_instances", 5)
    return True


def need_user_namespace(as_nobody=False):
    if as_nobody and os.geteuid() != 0:
        pytest.skip("becoming nobody needs root")
    try:
        run_in_child(_namespace_works, as_nobody)
    except AssertionError as e:
        pytest.skip(f"no user namespace with its own limits here: {e}")


def take_until(lv, kind, seen):
    """Appends the events of `lv` to `seen` up to the first `kind`."""
    timer = threading.Timer(PATIENCE, lv.close)
    timer.start()
    try:
        for ev in lv:
            seen.append(ev)
            if isinstance(ev, kind):
                return ev
    finally:
        timer.cancel()
    raise AssertionError(f"no {kind.__qualname__} within {PATIENCE} s: {seen}")


def wait_until(pred, timeout=PATIENCE):
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def rest_of(lv, seen):
    """Closes `lv` and appends what it had queued."""
    lv.close()
    seen.extend(lv)
    return seen


def latest_tree(seen):
    for ev in reversed(seen):
        if isinstance(ev, (Event.Ready, Event.Changed)):
            return ev.tree
    return None


def make_tree(root, folders):
    for i in range(folders):
        d = os.path.join(root, f"d{i % 5}", f"e{i}")
        os.makedirs(d)
        with open(os.path.join(d, "f"), "wb") as f:
            f.write(b"x" * 3000)


class Records(logging.Handler):
    """Every record of the logger `tallmap`, while installed."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)

    def messages(self):
        return [r.getMessage() for r in self.records]

    def __enter__(self):
        logger = logging.getLogger("tallmap")
        self.old_level = logger.level
        logger.setLevel(logging.DEBUG)
        logger.addHandler(self)
        return self

    def __exit__(self, *_):
        logger = logging.getLogger("tallmap")
        logger.removeHandler(self)
        logger.setLevel(self.old_level)


# --- Lost watches and instances --------------------------------------------

def lose_and_win_back_watches(root):
    enter_user_namespace()
    make_tree(root, 10)
    set_user_limit("max_inotify_watches", 16)  # the tree's 16 folders
    staging = root + ".staging"
    for rel in ("sub/x1/x2", "sub/y1", "sub/y2"):
        os.makedirs(os.path.join(staging, rel))
    with Records() as log:
        lv = tallmap.live(root, interval=0.02)
        seen = []
        take_until(lv, Event.Ready, seen)
        assert lv.follows_all()
        # A whole subtree at once; its folders cannot be watched.
        os.rename(os.path.join(staging, "sub"), os.path.join(root, "d0", "sub"))
        missed = take_until(lv, Event.Missed, seen)
        assert missed.reason == tallmap.Reason.MustScan
        assert str(missed.path) == os.path.join(root, "d0", "sub")
        assert not lv.follows_all()
        with open(os.path.join(root, "d0", "sub", "x1", "x2", "late"), "wb") as f:
            f.write(b"y" * 200_000)  # unseen: x2 has no watch
        set_user_limit("max_inotify_watches", 100_000)
        assert wait_until(lv.follows_all), "follows_all never came back"
        rest_of(lv, seen)
        got = folder_totals(latest_tree(seen))
        assert got == folder_totals(tallmap.scan(root))
        assert sum(isinstance(ev, Event.Missed) for ev in seen) == 1
        messages = log.messages()
    assert any("out of inotify watches" in m for m in messages), messages
    assert any(m.startswith("live: missed changes at ") for m in messages), messages


def test_lost_watches_are_reported_once_and_won_back(tmp_dir):
    need_user_namespace()
    run_in_child(lose_and_win_back_watches, os.path.join(tmp_dir, "r"))


def no_instance_then_one(first, second):
    enter_user_namespace()
    make_tree(first, 3)
    make_tree(second, 3)
    set_user_limit("max_inotify_instances", 1)
    with Records() as log:
        lv1 = tallmap.live(first, interval=0.02)
        take_until(lv1, Event.Ready, [])
        lv2 = tallmap.live(second, interval=0.02)
        seen = []
        take_until(lv2, Event.Ready, seen)
        missed = take_until(lv2, Event.Missed, seen)
        assert (missed.reason, str(missed.path)) == (tallmap.Reason.MustScan, second)
        assert not lv2.follows_all()
        with open(os.path.join(second, "d1", "e1", "late"), "wb") as f:
            f.write(b"y" * 100_000)
        lv1.close()  # its instance is free again
        assert wait_until(lv2.follows_all), "follows_all never came"
        rest_of(lv2, seen)
        assert folder_totals(latest_tree(seen)) == folder_totals(tallmap.scan(second))
        messages = log.messages()
    assert any(m.startswith("live: no inotify instance for " + second) for m in messages), messages


def test_no_notification_instance_is_reported_and_retried(tmp_dir):
    need_user_namespace()
    run_in_child(no_instance_then_one, os.path.join(tmp_dir, "a"), os.path.join(tmp_dir, "b"))


# --- Threads ----------------------------------------------------------------

def test_one_live_on_a_small_tree_costs_few_threads(tmp_path):
    make_tree(str(tmp_path), 5)
    before = len(os.listdir("/proc/self/task"))
    lv = tallmap.live(tmp_path, interval=0.02)
    try:
        take_until(lv, Event.Ready, [])
        # The live scan's own thread and the workers a walk starts with.
        allowed = min(os.cpu_count() or 1, 4) + 1
        assert wait_until(lambda: len(os.listdir("/proc/self/task")) - before <= allowed), (
            len(os.listdir("/proc/self/task")) - before)
    finally:
        lv.close()


def several_lives_under_a_process_limit(root):
    enter_user_namespace(as_nobody=True)
    # Counted in this namespace alone: just this process's threads.
    resource.setrlimit(resource.RLIMIT_NPROC, (40, 40))
    lives = [tallmap.live(root, interval=0.05) for _ in range(4)]
    try:
        for lv in lives:
            take_until(lv, Event.Ready, [])
    finally:
        for lv in lives:
            lv.close()
    return True


def test_several_lives_run_under_a_low_process_limit(tmp_dir):
    need_user_namespace(as_nobody=True)
    root = os.path.join(tmp_dir, "r")
    make_tree(root, 5)
    assert run_in_child(several_lives_under_a_process_limit, root)


# --- An unread Live ---------------------------------------------------------

def test_unread_changes_fold_into_one_event_with_the_newest_tree(tmp_path):
    make_tree(str(tmp_path), 10)
    lv = tallmap.live(tmp_path, interval=0.01)
    seen = []
    ready = take_until(lv, Event.Ready, seen)
    before = folder_totals(ready.tree)
    for i in range(30):  # each in a tick of its own, none of them read
        d = tmp_path / f"d{i % 5}"
        (d / f"new{i}").write_bytes(b"z" * 4096 * (i + 1))
        if i % 10 == 0:
            (d / f"dir{i}").mkdir()
        time.sleep(0.03)
    time.sleep(1.0)  # quiet
    after = rest_of(lv, [])
    assert [type(ev) for ev in after] == [Event.Changed]
    changed = after[0]
    fresh = folder_totals(tallmap.scan(tmp_path))
    assert folder_totals(changed.tree) == fresh
    paths = [str(p) for p, _ in changed.changes]
    assert paths == sorted(set(paths))  # one entry per path, in order
    for path, delta in changed.changes:
        rel = str(path.relative_to(tmp_path))
        assert delta == fresh[rel] - before.get(rel, 0), rel


def test_an_async_reader_that_falls_behind_gets_the_changes_folded(tmp_path):
    make_tree(str(tmp_path), 10)

    async def main():
        lv = tallmap.live(tmp_path, interval=0.01)
        seen = []
        async for ev in lv:
            seen.append(ev)
            if isinstance(ev, Event.Ready):
                break
        before = folder_totals(seen[-1].tree)
        # The loop runs (the waker moves messages) but nobody awaits one.
        for i in range(30):
            (tmp_path / f"d{i % 5}" / f"new{i}").write_bytes(b"z" * 4096 * (i + 1))
            await asyncio.sleep(0.03)
        await asyncio.sleep(1.0)
        lv.close()
        after = [ev async for ev in lv]
        return before, after

    before, after = asyncio.run(asyncio.wait_for(main(), PATIENCE))
    # At most one message had moved on for a reader about to await it.
    assert 1 <= len(after) <= 2 and all(isinstance(ev, Event.Changed) for ev in after)
    fresh = folder_totals(tallmap.scan(tmp_path))
    assert folder_totals(after[-1].tree) == fresh
    total = {}
    for ev in after:
        for path, delta in ev.changes:
            rel = str(path.relative_to(tmp_path))
            total[rel] = total.get(rel, 0) + delta
    assert total == {rel: fresh[rel] - before[rel] for rel in fresh if fresh[rel] != before[rel]}


# --- Logging ----------------------------------------------------------------

def test_warnings_reach_python_logging(tmp_path):
    missing = tmp_path / "missing"
    with Records() as log:
        # Without reading the Live: the interpreter's next check hands the
        # record over.
        lv = tallmap.live(missing)
        assert wait_until(lambda: log.records), "no record"
        lv.close()
        record = log.records[0]
        assert (record.name, record.levelno) == ("tallmap", logging.WARNING)
        assert record.getMessage().startswith(f"live: {missing}: ")
        # Read: the record is there by the time the error is raised.
        log.records.clear()
        lv = tallmap.live(missing)
        with pytest.raises(FileNotFoundError):
            next(lv)
        assert [r.getMessage() for r in log.records] == [record.getMessage()]
        assert all(r.thread == threading.get_ident() for r in log.records)
        lv.close()
