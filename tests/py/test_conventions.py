"""The module keeps Python's own conventions: ids are integers, paths are
checked as the os module checks them, a Tree copies and pickles, a Live
moves between event loops, the Arrow schema says where its rows came from,
nothing is reported as leaked at exit, `python -m tallmap` runs the command
line, and every public callable says what it returns and raises."""

import asyncio
import copy
import filecmp
import inspect
import os
import pathlib
import pickle
import subprocess
import sys
import textwrap

import pyarrow as pa
import pytest

import tallmap


@pytest.fixture
def tree(tmp_dir):
    for d in ("a/b", "a/c", "d"):
        os.makedirs(os.path.join(tmp_dir, d))
    with open(os.path.join(tmp_dir, "a", "b", "f"), "wb") as f:
        f.write(b"x" * 50000)
    return tallmap.scan(tmp_dir)


class Index:
    """An integer that is not an int, like numpy's."""

    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n


# ---- ids --------------------------------------------------------------------

@pytest.mark.parametrize("bad", [1.0, 1.7, "1", b"1", None, [1]], ids=repr)
def test_ids_that_are_not_integers_are_type_errors(tree, bad):
    for call in (tree.size, tree.name, tree.children, tree.label):
        with pytest.raises(TypeError, match="argument 'id'"):
            call(bad)
    with tallmap.live(tree.path(0)) as lv:
        with pytest.raises(TypeError):
            lv.follow([bad])
        with pytest.raises(TypeError):
            lv.rescan(bad)


def test_ids_with_index_are_integers(tree):
    a = tree.find("a")
    assert tree.size(Index(a)) == tree.size(a)
    assert tree.name(Index(a)) == "a"
    with pytest.raises(OverflowError):
        tree.size(Index(-1))


# ---- paths ------------------------------------------------------------------

def path_calls(tree, tmp_dir):
    """Every call that names a file or folder on disk, as f(path)."""
    return {
        "scan": tallmap.scan,
        "live": lambda p: tallmap.live(p).close(),
        "load": tallmap.load,
        "save": tree.save,
    }


@pytest.mark.parametrize("empty", ["", b""], ids=repr)
def test_empty_paths_are_not_found(tree, tmp_dir, empty, monkeypatch):
    monkeypatch.chdir(tmp_dir)  # "" must not mean the current folder
    for name, call in path_calls(tree, tmp_dir).items():
        with pytest.raises(FileNotFoundError) as e:
            call(empty)
        assert e.value.errno == 2, name
        assert e.value.filename == empty, name
    # Nothing was saved over the current folder's name.
    assert sorted(os.listdir(tmp_dir)) == ["a", "d"]


@pytest.mark.parametrize("nul", ["/x\0y", b"/x\0y", pathlib.Path("/x\0y")], ids=repr)
def test_paths_with_a_nul_byte_are_value_errors(tree, tmp_dir, nul):
    calls = dict(path_calls(tree, tmp_dir))
    calls["find"] = tree.find
    calls["Missed"] = lambda p: tallmap.Event.Missed(tallmap.Reason.Dropped, p)
    calls["Changed"] = lambda p: tallmap.Event.Changed(tree, [(p, 1)])
    for name, call in calls.items():
        with pytest.raises(ValueError, match="^embedded null byte$"):
            call(nul)


def test_find_of_an_empty_path_is_still_the_root(tree):
    # A query, not a file on disk: "" is the root, as "." is.
    assert tree.find("") == 0 and tree.find(b"") == 0


# ---- copy, pickle, len --------------------------------------------------------

def test_copies_are_the_tree_itself(tree):
    assert copy.copy(tree) is tree
    assert copy.deepcopy(tree) is tree
    assert copy.deepcopy([tree, tree])[0] is tree


def test_len_is_the_folder_count(tree):
    assert len(tree) == 5
    assert tree.size(len(tree) - 1) >= 0
    with pytest.raises(IndexError):
        tree.size(len(tree))


def walk(t):
    return [(t.path(i), t.name(i), t.size(i), t.own(i), t.children(i), t.error(i))
            for i in range(len(t))]


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_goes_through_saved_scan_bytes(tree, protocol):
    back = pickle.loads(pickle.dumps(tree, protocol))
    assert isinstance(back, tallmap.Tree) and back is not tree
    assert walk(back) == walk(tree)
    assert back.stopped() == tree.stopped()
    assert back.largest_files() == tree.largest_files()
    assert pa.table(back).schema.metadata == pa.table(tree).schema.metadata


def test_pickled_snapshot_keeps_its_root_as_typed_and_stopped(tmp_dir, monkeypatch):
    os.makedirs(os.path.join(tmp_dir, "sub", "x"))
    monkeypatch.chdir(tmp_dir)
    t = tallmap.scan("sub")
    back = pickle.loads(pickle.dumps(t))
    assert back.path(0) == pathlib.Path("sub") and back.name(0) == "sub"
    with tallmap.live("sub", interval=0.01) as lv:
        ready = next(ev for ev in lv if isinstance(ev, tallmap.Event.Ready))
    assert walk(pickle.loads(pickle.dumps(ready.tree))) == walk(ready.tree)


def test_damaged_pickle_is_a_value_error(tree):
    cls, (image, root, when) = tree.__reduce__()
    with pytest.raises(ValueError, match="not a scan saved by this version of tallmap"):
        cls(image[:-1], root, when)


def test_trees_cross_to_another_process(tree):
    import multiprocessing
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        assert pool.apply(tallmap.Tree.size, (tree, 0)) == tree.size(0)


# ---- Live in several event loops ------------------------------------------------

def test_async_for_in_one_loop_after_another(tmp_dir):
    lv = tallmap.live(tmp_dir, interval=0.05)

    async def first():
        async for ev in lv:
            if isinstance(ev, tallmap.Event.Ready):
                return ev

    async def next_change():
        async for ev in lv:
            if isinstance(ev, tallmap.Event.Changed):
                return ev

    async def rest():
        return [ev async for ev in lv]

    try:
        assert isinstance(asyncio.run(first()), tallmap.Event.Ready)
        with open(os.path.join(tmp_dir, "grown"), "wb") as f:
            f.write(b"x" * 100000)
        changed = asyncio.run(asyncio.wait_for(next_change(), 20))
        assert changed.tree.size(0) >= 100000
    finally:
        lv.close()
    # The end marker put by close() reaches a third loop too.
    assert asyncio.run(asyncio.wait_for(rest(), 20)) == []


def test_events_queued_in_one_loop_are_read_in_the_next(tmp_dir):
    lv = tallmap.live(tmp_dir, interval=0.05)

    async def wait_until_queued():
        # A first step binds the queue; then the events pile up unread.
        it = lv.__anext__()
        ev = await it
        await asyncio.sleep(0.5)
        return ev

    async def drain():
        return [ev async for ev in lv]

    first = asyncio.run(wait_until_queued())
    lv.close()
    rest = asyncio.run(asyncio.wait_for(drain(), 20))
    kinds = [type(ev).__name__ for ev in [first, *rest]]
    assert "Ready" in kinds, kinds


# ---- Arrow metadata ------------------------------------------------------------

def test_arrow_schema_says_where_the_rows_came_from(tree, tmp_dir):
    import datetime
    meta = pa.table(tree).schema.metadata
    assert meta[b"tallmap.root"] == os.fsencode(tmp_dir)
    assert meta[b"tallmap.stopped"] == b"false"
    when = datetime.datetime.strptime(meta[b"tallmap.scanned"].decode(), "%Y-%m-%dT%H:%M:%SZ")
    now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    assert abs((now - when).total_seconds()) < 120
    # The fields themselves carry none.
    assert all(f.metadata is None for f in pa.table(tree).schema)


def test_arrow_metadata_of_a_loaded_stopped_scan(tmp_dir):
    os.makedirs(os.path.join(tmp_dir, "r", "a", "b"))
    out = os.path.join(tmp_dir, "out.scan")
    env = dict(os.environ, TALLMAP_CACHE_DIR=os.path.join(tmp_dir, "cache"))
    subprocess.run([sys.executable, "-c", "import sys, tallmap; sys.exit(tallmap._cli())",
                    "scan", "--stop-after", "0", os.path.join(tmp_dir, "r")],
                   env=env, check=True, capture_output=True)
    with tallmap.live(os.path.join(tmp_dir, "r"), interval=0.01) as lv:
        snap = next(iter(lv)).tree
    snap.save(out)
    os.utime(out, (1700000000, 1700000000))
    meta = pa.table(tallmap.load(out)).schema.metadata
    # A loaded scan was made when its file was written.
    assert meta[b"tallmap.scanned"] == b"2023-11-14T22:13:20Z"
    assert meta[b"tallmap.stopped"] == (b"true" if snap.stopped() else b"false")


def test_parquet_keeps_the_metadata(tree, tmp_dir):
    pq = pytest.importorskip("pyarrow.parquet")
    path = os.path.join(tmp_dir, "t.parquet")
    pq.write_table(pa.table(tree), path)
    assert pq.read_schema(path).metadata[b"tallmap.root"] == os.fsencode(tree.path(0))


# ---- leak warnings at exit --------------------------------------------------------

def installed_from_the_test_build():
    """Whether the module in use is the one built in build/test, where
    leak warnings stay on."""
    built = pathlib.Path(__file__).resolve().parents[2] / "build" / "test"
    here = pathlib.Path(tallmap.__file__)
    return any(filecmp.cmp(here, so, shallow=False) for so in built.glob("tallmap*.so"))


def test_trees_alive_at_exit_are_reported_only_by_the_test_build(tmp_dir):
    program = textwrap.dedent(f"""
        import threading, time, tallmap
        latest = []
        def follow():
            for ev in tallmap.live({tmp_dir!r}, interval=0.01):
                latest[:] = [ev.tree]
        threading.Thread(target=follow, daemon=True).start()
        while not latest:
            time.sleep(0.01)
    """)
    r = subprocess.run([sys.executable, "-c", program], capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    leaked = b"leaked" in r.stderr
    assert leaked == installed_from_the_test_build(), r.stderr


# ---- python -m tallmap ----------------------------------------------------------

def test_python_m_runs_the_command_line(tmp_dir):
    """The installed package runs its command line as the script does."""
    env = dict(os.environ, TALLMAP_CACHE_DIR=os.path.join(tmp_dir, "cache"))
    v = subprocess.run([sys.executable, "-m", "tallmap", "--version"], env=env,
                       capture_output=True, cwd=tmp_dir)
    assert (v.returncode, v.stdout, v.stderr) == (0, b"tallmap 0.2.0\n", b"")
    os.makedirs(os.path.join(tmp_dir, "data", "x"))
    s = subprocess.run([sys.executable, "-m", "tallmap", "scan", "data"], env=env,
                       capture_output=True, cwd=tmp_dir)
    assert s.returncode == 0, s.stderr
    assert s.stdout.splitlines()[0].endswith(b"  data")
    u = subprocess.run([sys.executable, "-m", "tallmap", "scan"], env=env,
                       capture_output=True, cwd=tmp_dir)
    assert (u.returncode, u.stderr.splitlines()[0]) == (2, b"tallmap: scan needs a PATH")


# ---- docstrings -------------------------------------------------------------------

def public_callables():
    out = [getattr(tallmap, n) for n in ("scan", "live", "load", "mounts")]
    for cls in (tallmap.Tree, tallmap.Live):
        for n, member in vars(cls).items():
            if callable(member) and (not n.startswith("_") or n in (
                    "__arrow_c_stream__", "__len__", "__copy__", "__deepcopy__",
                    "__reduce__", "__enter__", "__exit__")):
                out.append(getattr(cls, n))
    return out


@pytest.mark.parametrize("fn", public_callables(), ids=lambda f: f.__qualname__)
def test_every_public_callable_says_what_it_returns(fn):
    doc = inspect.getdoc(fn)
    assert doc, fn
    assert "Returns" in doc or "returns" in doc, doc
    assert "Mirrors" not in doc


@pytest.mark.parametrize("cls", [tallmap.Tree, tallmap.Live, tallmap.Event, tallmap.Label,
                                 tallmap.Mount, tallmap.Tier, tallmap.Reason,
                                 tallmap.Event.Scanning, tallmap.Event.Ready,
                                 tallmap.Event.Changed, tallmap.Event.Missed],
                         ids=lambda c: c.__qualname__)
def test_every_class_says_what_it_is(cls):
    doc = inspect.getdoc(cls)
    assert doc and "Mirrors" not in doc and "core" not in doc, doc
    assert "TypeError" in doc, doc


def test_raising_methods_name_what_they_raise():
    for fn in (tallmap.Tree.size, tallmap.Tree.find, tallmap.Tree.files, tallmap.Tree.save,
               tallmap.load, tallmap.Live.follow):
        assert "Raises" in fn.__doc__, fn
