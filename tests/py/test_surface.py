"""The module as a Python user meets it: keywords, version and docs,
Ctrl-C during a scan, what `_cli()` leaves behind, and `load` of files that
are not files."""
import errno
import os
import pathlib
import shutil
import signal
import sys
import tempfile
import threading
import time
import tomllib

import pytest

import tallmap
from conftest import run_in_child


@pytest.fixture
def small(tmp_dir):
    os.makedirs(os.path.join(tmp_dir, "a", "b"))
    with open(os.path.join(tmp_dir, "a", "f"), "wb") as f:
        f.write(b"x" * 10000)
    return tallmap.scan(tmp_dir)


@pytest.mark.parametrize("method,keyword", [
    ("name", "id"), ("path", "id"), ("size", "id"), ("own", "id"), ("error", "id"),
    ("partial", "id"), ("other_device", "id"), ("children", "id"), ("files", "id"),
    ("label", "id"), ("find", "path"),
])
def test_one_argument_methods_take_their_keyword(small, method, keyword):
    bound = getattr(small, method)
    arg = 1 if keyword == "id" else "a"
    assert bound(**{keyword: arg}) == bound(arg)
    with pytest.raises(TypeError):
        bound(**{"other": arg})
    with pytest.raises(TypeError):
        bound(arg, **{keyword: arg})


def test_keyword_ids_are_checked_like_positional_ones(small):
    with pytest.raises(OverflowError, match="number too small to fit in target type"):
        small.size(id=-1)
    with pytest.raises(IndexError, match="no folder 99"):
        small.size(id=99)


def test_save_takes_its_keyword(small, tmp_dir):
    target = os.path.join(tmp_dir, "k.scan")
    small.save(path=target)
    assert tallmap.load(target).size(0) == small.size(0)


def test_repr_doc_and_module_metadata(small):
    doc = tallmap.Tree.__repr__.__doc__
    assert doc is None or "nanobind" not in doc and "->" not in doc, doc
    assert repr(small) == f"<Tree {small.path(0)} {small.size(0)} bytes>"
    assert isinstance(tallmap.__version__, str)
    assert tallmap.__version__[0].isdigit()
    # The version is compiled in; it must be the one the package declares.
    pyproject = pathlib.Path(__file__).resolve().parents[2] / "pyproject.toml"
    declared = tomllib.loads(pyproject.read_text())["project"]["version"]
    assert tallmap.__version__ == declared
    assert tallmap.__doc__ and "disk" in tallmap.__doc__


# ---- Ctrl-C ---------------------------------------------------------------

@pytest.fixture(scope="module")
def long_tree():
    """Enough folders that a one-thread scan takes about a second, so that
    how fast Ctrl-C ends it can be told from how long it takes anyway. In
    memory where possible: a disk makes and removes them slowly."""
    base = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
    root = tempfile.mkdtemp(prefix="tallmap-long-", dir=base)
    made = 0
    while made < 8:
        for b in range(500):
            for c in range(100):
                os.makedirs(os.path.join(root, str(made), str(b), str(c)))
        made += 1
        start = time.monotonic()
        tallmap.scan(root, threads=1)
        if time.monotonic() - start > 1.0:
            break
    yield root
    shutil.rmtree(root, ignore_errors=True)


def interrupted_scan(root):
    """Scans root once whole, then again with a SIGINT halfway in (at most
    1.5 s); returns (whole, delay, outcome, seconds from the signal to the
    outcome)."""
    signal.signal(signal.SIGINT, signal.default_int_handler)
    start = time.monotonic()
    tallmap.scan(root, threads=1)
    whole = time.monotonic() - start
    delay = min(1.5, whole / 2)
    sent = []

    def send():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(delay, send)
    timer.start()
    try:
        tallmap.scan(root, threads=1)
        outcome = "finished"
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    end = time.monotonic()
    timer.join()
    return whole, delay, outcome, end - sent[0]


def test_ctrl_c_stops_a_scan(long_tree):
    whole, delay, outcome, after = run_in_child(interrupted_scan, long_tree)
    numbers = f"whole scan {whole:.2f} s, signal at {delay:.2f} s, outcome {after:.2f} s later"
    assert outcome == "KeyboardInterrupt", numbers
    assert after < 0.5, numbers
    # Raised mid-walk, not once the walk ended by itself.
    assert delay + after < whole * 0.8, numbers


def cli_then_sigint(argv):
    signal.signal(signal.SIGINT, signal.default_int_handler)
    before = (signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGTERM))
    sys.argv = argv
    status = tallmap._cli()
    after = (signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGTERM))
    try:
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(1)
        raised = False
    except KeyboardInterrupt:
        raised = True
    return status, before == after, raised


def test_cli_leaves_the_interpreters_signal_handling_alone(tmp_dir, monkeypatch):
    monkeypatch.setenv("TALLMAP_CACHE_DIR", os.path.join(tmp_dir, "cache"))
    os.makedirs(os.path.join(tmp_dir, "data"))
    out = os.open(os.devnull, os.O_WRONLY)

    def quiet():
        os.dup2(out, 1)

    status, same, raised = run_in_child(
        cli_then_sigint, ["tallmap", "scan", os.path.join(tmp_dir, "data")], setup=quiet)
    assert (status, same, raised) == (0, True, True)


def sigterm_after_cli(argv):
    sys.argv = argv
    tallmap._cli()
    os.kill(os.getpid(), signal.SIGTERM)
    time.sleep(2)
    return "still alive"


def test_sigterm_ends_the_process_after_cli(tmp_dir, monkeypatch):
    monkeypatch.setenv("TALLMAP_CACHE_DIR", os.path.join(tmp_dir, "cache"))
    os.makedirs(os.path.join(tmp_dir, "data"))
    pid = os.fork()
    if pid == 0:
        fd = os.open(os.devnull, os.O_WRONLY)
        os.dup2(fd, 1)
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        try:
            sigterm_after_cli(["tallmap", "scan", os.path.join(tmp_dir, "data")])
        finally:
            os._exit(3)
    _, status = os.waitpid(pid, 0)
    assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGTERM


# ---- load of what is not a file -------------------------------------------

def load_outcome(path):
    start = time.monotonic()
    try:
        tallmap.load(path)
        return "loaded", None, None, time.monotonic() - start
    except Exception as e:  # the type and its fields are what is checked
        return type(e).__name__, getattr(e, "errno", None), getattr(e, "filename", None), \
            time.monotonic() - start


def with_alarm():
    signal.alarm(10)  # a blocked load ends the child instead of the run


@pytest.mark.parametrize("kind", ["dev-zero", "fifo", "fifo-with-writer", "dir"])
def test_load_of_what_is_not_a_regular_file(tmp_dir, kind):
    if kind == "dev-zero":
        path = "/dev/zero"
    elif kind == "dir":
        path = tmp_dir
    else:
        path = os.path.join(tmp_dir, "fifo")
        os.mkfifo(path)
    writer = None
    if kind == "fifo-with-writer":
        reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        writer = os.open(path, os.O_WRONLY)
        os.close(reader)
    try:
        name, err, filename, seconds = run_in_child(load_outcome, path, setup=with_alarm)
    finally:
        if writer is not None:
            os.close(writer)
    want = ("IsADirectoryError", errno.EISDIR) if kind == "dir" else ("OSError", errno.EINVAL)
    assert (name, err) == want
    assert str(filename) == path
    assert seconds < 2


def test_load_and_save_errors_name_the_file(small, tmp_dir):
    missing = os.path.join(tmp_dir, "no", "such.scan")
    with pytest.raises(FileNotFoundError) as e:
        tallmap.load(missing)
    assert str(e.value.filename) == missing
    with pytest.raises(FileNotFoundError) as e:
        small.save(missing)
    assert str(e.value.filename) == missing


# Errors of the system carry their number, a message and the path as a
# Path: the message is os.strerror's where the call reports a bare errno
# (scan, files) and the error's own text, naming the number, where it
# reports the core's error (load, save).
@pytest.mark.parametrize("call, own_text", [
    (lambda d, tree: tallmap.scan(os.path.join(d, "gone")), False),
    (lambda d, tree: tree.files(tree.find("gone")), False),
    (lambda d, tree: tallmap.load(os.path.join(d, "gone")), True),
    (lambda d, tree: tree.save(os.path.join(d, "gone", "s.scan")), True),
])
def test_os_errors_carry_number_message_and_path(tmp_dir, call, own_text):
    os.mkdir(os.path.join(tmp_dir, "gone"))
    tree = tallmap.scan(tmp_dir)
    os.rmdir(os.path.join(tmp_dir, "gone"))
    with pytest.raises(FileNotFoundError) as e:
        call(tmp_dir, tree)
    strerror = os.strerror(errno.ENOENT)
    assert e.value.errno == errno.ENOENT
    assert e.value.strerror == (f"{strerror} (os error {errno.ENOENT})" if own_text else strerror)
    assert isinstance(e.value.filename, pathlib.Path)
    assert str(e.value.filename).startswith(os.path.join(tmp_dir, "gone"))


def load_under_limit(path):
    import resource
    limit = 2 << 30
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    try:
        tallmap.load(path)
        return "loaded"
    except (MemoryError, ValueError) as e:
        return f"{type(e).__name__}: {e}"


def test_load_of_a_file_larger_than_memory_is_refused_unread(tmp_dir):
    # Its first bytes already say it is no saved scan, so nothing of its
    # 64 GiB is read or allocated, even under a 2 GiB address-space limit.
    path = os.path.join(tmp_dir, "huge.scan")
    with open(path, "wb") as f:
        f.truncate(64 << 30)  # sparse: no disk is used
    assert run_in_child(load_under_limit, path) == (
        f"ValueError: {path}: not a scan saved by this version of tallmap")
