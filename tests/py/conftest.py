import os
import pickle
import pwd
import shutil
import subprocess
import tempfile
import traceback

import pytest


def folder_totals(tree):
    """Relative path -> total of every folder of `tree`, the view in which a
    live tree and a fresh scan of the same disk must agree."""
    out, todo = {}, [0]
    root = tree.path(0)
    while todo:
        i = todo.pop()
        out[str(tree.path(i).relative_to(root))] = tree.size(i)
        todo.extend(tree.children(i))
    return out


def run_in_child(fn, *args, setup=None):
    """Runs fn(*args) in a forked child and returns its (picklable) result,
    so that limits or identities set there never leak into the test
    process. `setup` runs in the child first."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            if setup:
                setup()
            payload = ("ok", fn(*args))
        except BaseException as e:  # report everything to the parent
            payload = ("error", f"{e!r}\n{traceback.format_exc()}")
        with os.fdopen(w, "wb") as f:
            pickle.dump(payload, f)
        os._exit(0)
    os.close(w)
    with os.fdopen(r, "rb") as f:
        data = f.read()
    os.waitpid(pid, 0)
    status, value = pickle.loads(data)
    if status != "ok":
        raise AssertionError("child failed:\n" + value)
    return value


def drop_to_nobody():
    nobody = pwd.getpwnam("nobody")
    os.setgroups([])
    os.setgid(nobody.pw_gid)
    os.setuid(nobody.pw_uid)


def run_as_nobody(fn, *args):
    """fn(*args) as `nobody`: root ignores file modes, so tests of unreadable
    folders need this."""
    return run_in_child(fn, *args, setup=drop_to_nobody)


@pytest.fixture
def tmp_dir():
    """A temporary folder that `nobody` can enter too."""
    d = tempfile.mkdtemp(prefix="tallmap-test-")
    os.chmod(d, 0o755)
    yield d
    subprocess.run(["umount", "-l", os.path.join(d, "mnt")], capture_output=True)
    for root, dirs, _ in os.walk(d):
        for x in dirs:
            try:
                os.chmod(os.path.join(root, x), 0o755)
            except OSError:
                pass
    shutil.rmtree(d, ignore_errors=True)


def try_mount_tmpfs(path):
    os.makedirs(path, exist_ok=True)
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", path],
                       capture_output=True)
    return r.returncode == 0


@pytest.fixture(scope="session")
def big_tree():
    """About 40,000 folders: long enough to scan with one thread that a
    signal reliably lands while the walk runs. Made once per session, as
    making and removing it costs minutes on a slow disk."""
    root = tempfile.mkdtemp(prefix="tallmap-big-")
    for a in range(40):
        for b in range(40):
            for c in range(25):
                os.makedirs(os.path.join(root, str(a), str(b), str(c)))
    yield root
    shutil.rmtree(root, ignore_errors=True)


def bytes_read():
    """Bytes this process has read so far through read(2) and its kin."""
    with open("/proc/self/io") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key == "rchar":
                return int(value)
    raise AssertionError("no rchar in /proc/self/io")


GIB = 1 << 30

# Large files in place of a saved scan, each refused from its first 8 and
# last 52 bytes and its size: (what, given a good image: its head, its tail
# and the file's size).
LARGE_FRAMES = {
    "8 GiB of zeros": lambda image: (bytes(8), bytes(52), 8 * GIB),
    "a scan's frame 8 GiB apart": lambda image: (image[:8], image[-52:], 8 * GIB),
    "a scan's frame 1.5 GiB apart": lambda image: (image[:8], image[-52:], 3 * GIB // 2),
    # The folder array declared 3,000,000 records (72 MB) long, in 16 MiB.
    "sizes past the end of the file": lambda image: (
        image[:8], image[-52:-40] + (3_000_000).to_bytes(4, "little") + image[-36:], 16 << 20),
}


def write_sparse(path, head, tail, size):
    """A file of `size` bytes, a hole but for `head` and `tail` at its ends."""
    with open(path, "wb") as f:
        f.truncate(size)
        f.write(head)
        f.seek(size - len(tail))
        f.write(tail)
