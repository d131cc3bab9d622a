"""Live scans from Python: the events, `Live` in sync and async loops, its
commands, its ending in every way a stream can end, and its threads.

Every wait here has a generous deadline, after which the test closes the
live scan so that a fault shows as a failed assertion instead of a hang."""

import asyncio
import gc
import inspect
import math
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import tallmap
from tallmap import Event

# How long anything that should come at once may take on a loaded machine.
PATIENCE = 10.0


def task_count():
    return len(os.listdir("/proc/self/task"))


def wait_for_tasks(n, timeout=PATIENCE):
    deadline = time.monotonic() + timeout
    while task_count() > n and time.monotonic() < deadline:
        time.sleep(0.02)
    return task_count()


class Watchdog:
    """Closes `lv` after `timeout` seconds, ending any loop over it."""

    def __init__(self, lv, timeout=PATIENCE):
        self.timer = threading.Timer(timeout, lv.close)
        self.timer.start()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.timer.cancel()


def until(lv, kind):
    """The events of `lv` up to and including the first `kind`; fails if the
    watchdog ended the loop first."""
    seen = []
    with Watchdog(lv):
        for ev in lv:
            seen.append(ev)
            if isinstance(ev, kind):
                return seen
    pytest.fail(f"no {kind.__qualname__} within {PATIENCE} s: {seen}")


@pytest.fixture
def folder(tmp_path):
    (tmp_path / "sub" / "deep").mkdir(parents=True)
    (tmp_path / "sub" / "f").write_bytes(b"x" * 5000)
    return tmp_path


# --- Events -----------------------------------------------------------------

@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    d = tmp_path_factory.mktemp("t")
    (d / "a").mkdir()
    return tallmap.scan(d)


def test_variants_are_reached_through_event_and_named_after_it():
    for name in ("Scanning", "Ready", "Changed", "Missed"):
        cls = getattr(Event, name)
        assert cls.__qualname__ == f"Event.{name}"
        assert issubclass(cls, Event)
        assert cls.__module__ == "tallmap"
    assert "Next" not in dir(tallmap)
    with pytest.raises(TypeError):
        Event()


def test_variants_keep_their_fields_and_match(tree):
    for ev, fields in [
        (Event.Scanning(tree), ("tree",)),
        (Event.Ready(tree=tree), ("tree",)),
        (Event.Changed(tree, [("a", 1)]), ("tree", "changes")),
        (Event.Missed(tallmap.Reason.MustScan, b"/x"), ("reason", "path")),
    ]:
        assert type(ev).__match_args__ == fields
        for f in fields:
            with pytest.raises(AttributeError):
                setattr(ev, f, None)
    changed = Event.Changed(tree, [("a", 1), (pathlib.Path("/b/c"), -4096)])
    assert changed.changes == [(pathlib.PosixPath("a"), 1), (pathlib.PosixPath("/b/c"), -4096)]
    assert changed.changes is not changed.changes  # built anew on each access
    # The tree attribute shares the tree: same root, same size, same ids.
    assert changed.tree.path(0) == tree.path(0) and changed.tree.size(0) == tree.size(0)
    match Event.Missed(tallmap.Reason.Dropped, "/r"):
        case Event.Missed(reason, path):
            assert reason == tallmap.Reason.Dropped
            assert path == pathlib.Path("/r")
        case _:
            pytest.fail("Missed did not match")
    match Event.Changed(tree, []):
        case Event.Ready(_):
            pytest.fail("Changed matched Ready")
        case Event.Changed(t, changes):
            assert changes == [] and t.size(0) == tree.size(0)


def test_variant_constructors_refuse_wrong_fields(tree):
    for make in [
        lambda: Event.Scanning("not a tree"),
        lambda: Event.Ready(None),
        lambda: Event.Changed(tree, "ab"),
        lambda: Event.Changed(tree, [("a", 1, 2)]),
        lambda: Event.Changed(tree, [("a", "one")]),
        lambda: Event.Changed(tree, [(3, 1)]),
        lambda: Event.Missed(1, "/r"),
        lambda: Event.Missed(tallmap.Reason.Dropped, 5),
        lambda: Event.Changed(tree),
    ]:
        with pytest.raises(TypeError):
            make()


def test_signatures_come_from_the_docstrings():
    assert str(inspect.signature(tallmap.live)) == \
        "(path, interval=0.5, threads=None, shown_only=False)"
    assert str(inspect.signature(Event.Changed)) == "(tree, changes)"
    assert str(inspect.signature(Event.Missed)) == "(reason, path)"
    assert str(inspect.signature(tallmap.Live.rescan)) == "(self, /, id)"
    assert str(inspect.signature(tallmap.Live.__exit__)) == "(self, /, *_args)"


# --- Arguments --------------------------------------------------------------

@pytest.mark.parametrize("interval, error, text", [
    (-1, ValueError, "cannot convert float seconds to Duration: value is negative"),
    (-math.inf, ValueError, "cannot convert float seconds to Duration: value is negative"),
    (math.nan, ValueError, "cannot convert float seconds to Duration: value is either too big or NaN"),
    (math.inf, ValueError, "cannot convert float seconds to Duration: value is either too big or NaN"),
    (1e300, ValueError, "cannot convert float seconds to Duration: value is either too big or NaN"),
    ("1", TypeError, None),
])
def test_bad_intervals_are_refused_before_any_thread_starts(folder, interval, error, text):
    before = task_count()
    with pytest.raises(error) as e:
        tallmap.live(folder, interval=interval)
    if text:
        assert str(e.value) == text
    assert task_count() <= before  # no live scan started


@pytest.mark.parametrize("kwargs, error", [
    ({"shown_only": 1}, TypeError),
    ({"shown_only": None}, TypeError),
    ({"threads": "2"}, TypeError),
    ({"threads": 2.0}, TypeError),
    ({"threads": -1}, OverflowError),
])
def test_bad_arguments_are_refused(folder, kwargs, error):
    with pytest.raises(error):
        tallmap.live(folder, **kwargs)


def test_ids_are_converted_like_folder_ids(folder):
    with tallmap.live(folder) as lv:
        for call, error in [
            (lambda: lv.follow("12"), TypeError),
            (lambda: lv.relist([-1]), OverflowError),
            (lambda: lv.follow([2**32]), OverflowError),
            (lambda: lv.rescan(2**32), OverflowError),
            (lambda: lv.rescan(None), TypeError),
            (lambda: lv.relist(5), TypeError),
        ]:
            with pytest.raises(error):
                call()
        # Ids the tree lacks are the live scan's to drop, not errors.
        assert lv.follow([7, 2**32 - 1]) is None
        assert lv.relist([123456]) is None


# --- Sync iteration ---------------------------------------------------------

def test_sync_loop_sees_snapshots_ready_and_then_a_change(folder):
    interval = 0.3
    with tallmap.live(folder, interval=interval) as lv:
        first = until(lv, Event.Ready)
        assert all(isinstance(ev, Event.Scanning) for ev in first[:-1])
        ready = first[-1]
        assert ready.tree.size(0) == tallmap.scan(folder).size(0)
        assert lv.follows_all()
        created = time.monotonic()
        (folder / "sub" / "deep" / "new").write_bytes(b"n" * 20000)
        changed = until(lv, Event.Changed)[-1]
        took = time.monotonic() - created
    # About two intervals; far more only on a machine under heavy load.
    assert took < 10 * interval, took
    paths = dict(changed.changes)
    assert paths[folder / "sub" / "deep"] >= 20000
    assert paths[folder] == paths[folder / "sub" / "deep"]
    deep = changed.tree.find("sub/deep")
    assert changed.tree.size(deep) >= 20000


def test_missing_path_raises_once_and_ends_promptly(tmp_path):
    missing = tmp_path / "missing"
    lv = tallmap.live(missing, interval=0.05)
    with Watchdog(lv):
        with pytest.raises(FileNotFoundError) as e:
            next(lv)
        assert e.value.filename == missing
        ended = time.monotonic()
        with pytest.raises(StopIteration):
            next(lv)
        # The end is known with the error: no wait for a slice to pass, and
        # far less than the watchdog's patience.
        assert time.monotonic() - ended < 1.0
        with pytest.raises(StopIteration):
            next(lv)
    lv.close()


def test_tilde_is_expanded(folder, monkeypatch):
    monkeypatch.setenv("HOME", str(folder))
    with tallmap.live("~/sub") as lv:
        ready = until(lv, Event.Ready)[-1]
    assert ready.tree.path(0) == folder / "sub"


@pytest.mark.parametrize("how", ["close", "with"])
def test_close_from_another_thread_ends_a_waiting_sync_loop(folder, how):
    lv = tallmap.live(folder, interval=0.05)
    until(lv, Event.Ready)
    seen = []
    done = threading.Event()

    def consume():
        for ev in lv:
            seen.append(ev)
        done.set()

    t = threading.Thread(target=consume)
    t.start()
    time.sleep(0.2)
    assert not done.is_set()  # the loop waits: nothing has changed
    if how == "close":
        lv.close()
    else:
        with lv:
            pass
    assert done.wait(PATIENCE)
    t.join()
    assert seen == []
    lv.close()  # a second close is harmless
    with pytest.raises(TypeError):
        lv.__exit__(exc=None)
    assert not lv.follows_all()
    # Commands after close do nothing.
    assert lv.follow([0]) is None and lv.relist([0]) is None and lv.rescan(0) is None


def test_close_inside_the_loop_still_delivers_what_was_queued(folder):
    lv = tallmap.live(folder, interval=0.05)
    events = []
    with Watchdog(lv):
        for ev in lv:
            events.append(ev)
            if isinstance(ev, Event.Ready):
                lv.close()
    assert isinstance(events[-1], Event.Ready)


def test_unread_snapshots_collapse_to_the_newest(tmp_path):
    # Enough folders that a 1 ms interval takes several snapshots.
    for i in range(60):
        for j in range(60):
            (tmp_path / f"d{i}" / f"e{j}").mkdir(parents=True)
    lv = tallmap.live(tmp_path, interval=0.001)
    time.sleep(3)  # a slow reader: nothing is read while the scan runs
    events = until(lv, Event.Ready)
    lv.close()
    assert sum(isinstance(ev, Event.Scanning) for ev in events) <= 1
    assert isinstance(events[-1], Event.Ready)
    assert events[-1].tree.size(0) == tallmap.scan(tmp_path).size(0)


def test_rescan_of_a_folder_reports_changed(folder):
    with tallmap.live(folder, interval=0.05) as lv:
        ready = until(lv, Event.Ready)[-1]
        sub = ready.tree.find("sub")
        lv.rescan(sub)
        changed = until(lv, Event.Changed)[-1]
        assert changed.tree.size(changed.tree.find("sub")) == ready.tree.size(sub)
        # 0 starts the whole cycle again.
        lv.rescan(0)
        again = until(lv, Event.Ready)
        assert all(isinstance(ev, Event.Scanning) for ev in again[:-1])


def test_shown_only_follows_what_follow_names_and_relists_on_request(folder):
    with tallmap.live(folder, interval=0.05, shown_only=True) as lv:
        ready = until(lv, Event.Ready)[-1]
        assert not lv.follows_all()
        sub = ready.tree.find("sub")
        deep = ready.tree.find("sub/deep")
        # Not followed: a change in deep goes unreported until it is relisted.
        (folder / "sub" / "deep" / "one").write_bytes(b"1" * 8192)
        lv.relist([deep])
        changed = until(lv, Event.Changed)[-1]
        assert dict(changed.changes)[folder / "sub" / "deep"] >= 8192
        # Followed: reported without asking.
        lv.follow([sub])
        time.sleep(0.3)  # the command reaches the live scan first
        (folder / "sub" / "two").write_bytes(b"2" * 8192)
        changed = until(lv, Event.Changed)[-1]
        assert dict(changed.changes)[folder / "sub"] >= 8192


def test_sigint_interrupts_a_waiting_loop(folder):
    child = textwrap.dedent(f"""
        import sys, time, tallmap
        lv = tallmap.live({str(folder)!r}, interval=0.05)
        for ev in lv:
            if isinstance(ev, tallmap.Event.Ready):
                break
        print("waiting", flush=True)
        try:
            for ev in lv:
                pass
            print("ended", flush=True)
        except KeyboardInterrupt:
            print("interrupted", time.monotonic(), flush=True)
    """)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(tallmap.__file__))
    p = subprocess.Popen([sys.executable, "-c", child], stdout=subprocess.PIPE, text=True, env=env)
    try:
        assert p.stdout.readline().strip() == "waiting"
        time.sleep(0.3)  # well inside the wait
        sent = time.monotonic()
        p.send_signal(signal.SIGINT)
        out = p.stdout.readline().split()
        assert out[0] == "interrupted", out
        # About 50 ms; the rest is slack for a loaded machine.
        assert float(out[1]) - sent < 0.5
    finally:
        p.kill()
        p.wait()


@pytest.mark.parametrize("used_async", [False, True])
def test_dropping_a_live_without_close_stops_its_threads(folder, used_async):
    gc.collect()
    before = wait_for_tasks(task_count())
    lv = tallmap.live(folder, interval=0.05)
    if used_async:
        async def first():
            async for ev in lv:
                if isinstance(ev, Event.Ready):
                    return ev
        assert isinstance(asyncio.run(asyncio.wait_for(first(), PATIENCE)), Event.Ready)
    else:
        until(lv, Event.Ready)
    assert task_count() > before  # the live scan and its workers run
    del lv
    gc.collect()
    assert wait_for_tasks(before) <= before


def test_a_live_in_a_cycle_through_its_waiting_task_is_collected(folder):
    gc.collect()
    before = wait_for_tasks(task_count())
    loop = asyncio.new_event_loop()
    lv = tallmap.live(folder, interval=0.05)

    async def first():
        async for ev in lv:
            if isinstance(ev, Event.Ready):
                return

    async def wait_forever(live):
        await live.__anext__()

    loop.run_until_complete(asyncio.wait_for(first(), PATIENCE))
    # The queue holds the task's future, whose task holds the Live.
    task = loop.create_task(wait_forever(lv))
    loop.run_until_complete(asyncio.sleep(0.1))
    assert not task.done()
    del lv, task
    assert task_count() > before
    gc.collect()
    assert wait_for_tasks(before) <= before
    loop.close()


# --- Async iteration --------------------------------------------------------

def run(coro):
    return asyncio.run(asyncio.wait_for(coro, PATIENCE))


async def anext_until(lv, kind):
    seen = []
    async for ev in lv:
        seen.append(ev)
        if isinstance(ev, kind):
            return seen
    raise AssertionError(f"ended before {kind.__qualname__}: {seen}")


def test_async_loop_sees_ready_and_a_change(folder):
    async def main():
        with tallmap.live(folder, interval=0.05) as lv:
            first = await anext_until(lv, Event.Ready)
            assert all(isinstance(ev, Event.Scanning) for ev in first[:-1])
            (folder / "sub" / "made").write_bytes(b"m" * 12000)
            changed = (await anext_until(lv, Event.Changed))[-1]
            assert dict(changed.changes)[folder / "sub"] >= 12000
    run(main())


@pytest.mark.parametrize("closer", ["task", "thread"])
def test_close_ends_an_async_loop(folder, closer):
    async def main():
        lv = tallmap.live(folder, interval=0.05)
        await anext_until(lv, Event.Ready)
        if closer == "task":
            async def close_soon():
                await asyncio.sleep(0.2)
                lv.close()
            asyncio.ensure_future(close_soon())
        else:
            threading.Timer(0.2, lv.close).start()
        rest = [ev async for ev in lv]
        assert rest == []
        with pytest.raises(StopAsyncIteration):
            await lv.__anext__()
    run(main())


def test_cancelling_the_awaiting_task_leaves_the_queue_intact(folder):
    async def main():
        with tallmap.live(folder, interval=0.05) as lv:
            await anext_until(lv, Event.Ready)

            async def one():
                return await lv.__anext__()

            waiting = asyncio.ensure_future(one())
            await asyncio.sleep(0.2)
            assert not waiting.done()
            waiting.cancel()
            with pytest.raises(asyncio.CancelledError):
                await waiting
            (folder / "after").write_bytes(b"a" * 9000)
            changed = await lv.__anext__()
            assert isinstance(changed, Event.Changed)
            assert dict(changed.changes)[folder] >= 9000
    run(main())


def test_async_loop_over_a_failing_path_always_ends(tmp_path):
    missing = tmp_path / "gone"

    async def one_round():
        lv = tallmap.live(missing, interval=0.001)
        errors = 0
        while True:
            try:
                async for _ in lv:
                    pytest.fail("an event from a missing path")
                break
            except FileNotFoundError:
                errors += 1  # look again at once: the stream must still end
        assert errors == 1
        lv.close()

    async def main():
        for _ in range(100):
            await asyncio.wait_for(one_round(), PATIENCE)
    asyncio.run(main())


def test_anext_outside_a_loop_stores_nothing(folder):
    lv = tallmap.live(folder, interval=0.05)
    with pytest.raises(RuntimeError):
        lv.__anext__()

    async def main():
        await anext_until(lv, Event.Ready)
        # Only a stored loop and mover bring what comes later.
        (folder / "later").write_bytes(b"l" * 7000)
        return await anext_until(lv, Event.Changed)
    assert dict(run(main())[-1].changes)[folder] >= 7000
    lv.close()


def test_next_forwards_send_throw_and_close(folder):
    async def main():
        with tallmap.live(folder, interval=0.05) as lv:
            await anext_until(lv, Event.Ready)
            nxt = lv.__anext__()
            assert nxt.__await__() is nxt and iter(nxt) is nxt
            assert "asyncio.Queue.get()" in type(nxt).__doc__
            pending = nxt.send(None)  # the get() waits on a future
            assert isinstance(pending, asyncio.Future)
            with pytest.raises(KeyError):
                nxt.throw(KeyError, KeyError("k"))
            nxt2 = lv.__anext__()
            nxt2.send(None)
            assert nxt2.close() is None
            # Whatever comes next still reaches a new __anext__.
            (folder / "x").write_bytes(b"x" * 5000)
            ev = await lv.__anext__()
            assert isinstance(ev, Event.Changed)
    run(main())
