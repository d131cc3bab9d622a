"""The `tallmap` console script end to end: scan, show, signals, saving."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

import tallmap
from conftest import LARGE_FRAMES, bytes_read, run_as_nobody, write_sparse


def find_script():
    found = shutil.which("tallmap")
    if found:
        return found
    beside = os.path.join(os.path.dirname(sys.executable), "tallmap")
    if os.path.exists(beside):
        return beside
    pytest.skip("the tallmap console script is not installed")


@pytest.fixture(scope="module")
def script():
    return find_script()


@pytest.fixture
def cache(tmp_dir):
    return os.path.join(tmp_dir, "cache")


@pytest.fixture
def env(cache):
    e = dict(os.environ)
    for k in ("TALLMAP_CACHE_DIR", "XDG_CACHE_HOME", "TALLMAP_LOG"):
        e.pop(k, None)
    e["TALLMAP_CACHE_DIR"] = cache
    return e


def run(script, env, *args, cwd=None):
    return subprocess.run([script, *args], capture_output=True, env=env, cwd=cwd, timeout=120)


def write(path, size):
    with open(path, "wb") as f:
        f.write(b"x" * size)


@pytest.fixture
def data(tmp_dir):
    """A small tree with nested folders, odd names and files of several sizes."""
    r = os.path.join(os.fsencode(tmp_dir), b"data")
    for d in (b"a/b/c/d", b"caf\xe9", b"new\nline", b"e", b"f/g"):
        os.makedirs(os.path.join(r, d))
    write(os.path.join(r, b"top.bin"), 5000)
    write(os.path.join(r, b"a/one"), 12000)
    write(os.path.join(r, b"a/b/two"), 70000)
    write(os.path.join(r, b"a/b/c/d/deep"), 33000)
    write(os.path.join(r, b"caf\xe9/f\xff"), 9000)
    write(os.path.join(r, b"new\nline/x\ny"), 3000)
    write(os.path.join(r, b"f/g/h"), 41000)
    return os.fsdecode(r)


def saved_scans(cache):
    return [os.path.join(cache, n) for n in os.listdir(cache) if n.endswith(".scan")]


OUTPUTS = [
    [],
    ["--si"],
    ["--top", "0"],
    ["--top", "5"],
    ["--si", "--top", "5"],
    ["--json"],
    ["--json", "--depth", "0"],
    ["--json", "--depth", "1"],
    ["--json", "--depth", "3", "--top", "5"],
    ["--json", "--si", "--depth", "3", "--top", "0"],
]


@pytest.mark.parametrize("options", OUTPUTS, ids=" ".join)
def test_show_prints_the_bytes_scan_printed(script, env, data, options):
    scanned = run(script, env, "scan", *options, data)
    assert scanned.returncode == 0, scanned.stderr
    assert scanned.stderr == b""
    assert os.fsencode(data) in scanned.stdout
    shown = run(script, env, "show", *options, data)
    assert shown.returncode == 0, shown.stderr
    assert shown.stderr == b""
    assert shown.stdout == scanned.stdout


def test_reports_differ_by_option(script, env, data):
    # Guards the test above against options that silently do nothing.
    outs = {tuple(o): run(script, env, "scan", *o, data).stdout for o in OUTPUTS}
    # A depth of 1 is the default; every other pair differs.
    assert outs[("--json",)] == outs[("--json", "--depth", "1")]
    assert len(set(outs.values())) == len(OUTPUTS) - 1
    assert outs[("--json", "--depth", "0")].count(b'"name"') == 1
    assert outs[("--json", "--depth", "3", "--top", "5")].count(b"deep") == 1


def test_show_finds_other_spellings_and_names_the_root_as_typed(script, env, data, tmp_dir):
    scanned = run(script, env, "scan", data)
    assert scanned.returncode == 0
    rest = scanned.stdout.split(b"\n", 1)[1]
    os.symlink(data, os.path.join(tmp_dir, "link"))
    spellings = [
        ("data", tmp_dir),
        ("./data/", tmp_dir),
        (data + "/", None),
        (os.path.join(tmp_dir, ".", "data"), None),
        (os.path.join(tmp_dir, "link"), None),
        ("link/", tmp_dir),
    ]
    for spelling, cwd in spellings:
        shown = run(script, env, "show", spelling, cwd=cwd)
        assert shown.returncode == 0, (spelling, shown.stderr)
        first, shown_rest = shown.stdout.split(b"\n", 1)
        assert first.endswith(b"  " + spelling.encode()), (spelling, first)
        assert shown_rest == rest, spelling
    assert len(saved_scans(env["TALLMAP_CACHE_DIR"])) == 1


def test_si_before_or_after_the_subcommand_word(script, env, data):
    plain = run(script, env, "scan", data)
    si = run(script, env, "scan", "--si", data).stdout
    assert b"KiB" in plain.stdout and b"KiB" not in si and b"kB" in si
    assert run(script, env, "--si", "scan", data).stdout == si
    assert run(script, env, "--si", "show", data).stdout == si


def test_stop_after_zero_lists_only_the_root(script, env, data):
    r = run(script, env, "scan", "--stop-after", "0", data)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.decode(errors="replace").splitlines()
    assert lines[0].endswith(data + "  (incomplete: scan stopped)"), lines
    assert [l.split()[-1] for l in lines[1:]] == ["[files]"], lines
    assert run(script, env, "show", data).stdout == r.stdout


def test_missing_path(script, env, tmp_dir):
    missing = os.path.join(tmp_dir, "missing")
    r = run(script, env, "scan", missing)
    assert r.returncode == 1
    assert r.stdout == b""
    assert r.stderr == f"tallmap: {missing}: No such file or directory (os error 2)\n".encode()
    assert not os.path.exists(env["TALLMAP_CACHE_DIR"])


def test_show_without_a_saved_scan(script, env, data):
    r = run(script, env, "show", data)
    assert r.returncode == 1
    assert r.stdout == b""
    assert r.stderr == f"tallmap: no saved scan for {data}\n".encode()


@pytest.mark.parametrize("where", [0, 8, -1, "truncate"])
def test_show_of_a_damaged_saved_scan(script, env, data, where):
    assert run(script, env, "scan", data).returncode == 0
    (saved,) = saved_scans(env["TALLMAP_CACHE_DIR"])
    with open(saved, "rb") as f:
        image = bytearray(f.read())
    if where == "truncate":
        del image[-1]
    else:
        image[where] ^= 0x01
    with open(saved, "wb") as f:
        f.write(image)
    r = run(script, env, "show", data)
    assert r.returncode == 1
    assert r.stdout == b""
    assert r.stderr == f"tallmap: no saved scan for {data}\n".encode()


@pytest.mark.parametrize("case", LARGE_FRAMES)
def test_show_refuses_a_large_saved_scan_from_its_frame(script, env, data, case, monkeypatch,
                                                        capfd):
    assert run(script, env, "scan", data).returncode == 0
    (saved,) = saved_scans(env["TALLMAP_CACHE_DIR"])
    with open(saved, "rb") as f:
        image = f.read()
    write_sparse(saved, *LARGE_FRAMES[case](image))
    # In this process, so that its reads are counted.
    monkeypatch.setenv("TALLMAP_CACHE_DIR", env["TALLMAP_CACHE_DIR"])
    monkeypatch.delenv("TALLMAP_LOG", raising=False)
    monkeypatch.setattr(sys, "argv", ["tallmap", "show", data])
    capfd.readouterr()
    before = bytes_read()
    status = tallmap._cli()
    assert bytes_read() - before < 64 * 1024
    out, err = capfd.readouterr()
    assert (status, out, err) == (1, "", f"tallmap: no saved scan for {data}\n")


def test_save_below_a_regular_file_warns(script, env, data, tmp_dir):
    plain = os.path.join(tmp_dir, "plain")
    write(plain, 1)
    env["TALLMAP_CACHE_DIR"] = os.path.join(plain, "cache")
    r = run(script, env, "scan", data)
    assert r.returncode == 0
    assert r.stdout.startswith(b" ") and os.fsencode(data) in r.stdout
    err = r.stderr.decode()
    head = f"tallmap: warning: scan not saved: {plain}/cache/"
    assert err.startswith(head) and err.endswith(".scan: Not a directory (os error 20)\n"), err


def test_save_without_home_warns(script, env, data):
    for k in ("TALLMAP_CACHE_DIR", "XDG_CACHE_HOME", "HOME"):
        env.pop(k, None)
    r = run(script, env, "scan", data)
    assert r.returncode == 0
    assert os.fsencode(data) in r.stdout
    assert r.stderr == b"tallmap: warning: scan not saved: HOME is not set\n"


def cli_as_nobody(argv, cache, out_path, err_path):
    """Runs tallmap._cli() without root's privileges and returns its exit
    status; its output goes to the two files."""
    out_fd = os.open(out_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    err_fd = os.open(err_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)

    def cli():
        os.dup2(out_fd, 1)
        os.dup2(err_fd, 2)
        os.environ["TALLMAP_CACHE_DIR"] = cache
        sys.argv = argv
        return tallmap._cli()

    try:
        return run_as_nobody(cli)
    finally:
        os.close(out_fd)
        os.close(err_fd)


def test_failed_save_keeps_the_previous_saved_scan(script, env, data, tmp_dir):
    cache = env["TALLMAP_CACHE_DIR"]
    first = run(script, env, "scan", data)
    assert first.returncode == 0
    (saved,) = saved_scans(cache)
    with open(saved, "rb") as f:
        before = f.read()
    os.chmod(cache, 0o755)  # nobody may read it but not write in it
    write(os.path.join(data, "e", "grown"), 200000)
    out, err = os.path.join(tmp_dir, "out"), os.path.join(tmp_dir, "err")
    status = cli_as_nobody(["tallmap", "scan", data], cache, out, err)
    with open(out, "rb") as f:
        report = f.read()
    with open(err, "rb") as f:
        message = f.read()
    assert status == 0, message
    assert b"e/" in report and report != first.stdout
    # The warning says which file could not be written.
    assert message == (b"tallmap: warning: scan not saved: " + os.fsencode(saved)
                       + b": Permission denied (os error 13)\n")
    with open(saved, "rb") as f:
        assert f.read() == before
    assert sorted(os.listdir(cache)) == [os.path.basename(saved)]
    assert run(script, env, "show", data).stdout == first.stdout


def scanning(pid, root):
    """True once the process holds a descriptor of a folder below root."""
    fd_dir = f"/proc/{pid}/fd"
    try:
        names = os.listdir(fd_dir)
    except OSError:
        return False
    for n in names:
        try:
            if os.readlink(os.path.join(fd_dir, n)).startswith(root + "/"):
                return True
        except OSError:
            pass
    return False


def wait_stopped(pid):
    """Waits until every thread of pid is stopped by SIGSTOP."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        states = []
        try:
            tasks = os.listdir(f"/proc/{pid}/task")
        except OSError:
            return
        for t in tasks:
            try:
                with open(f"/proc/{pid}/task/{t}/stat") as f:
                    states.append(f.read().rsplit(")", 1)[1].split()[0])
            except OSError:
                pass
        if all(s in ("T", "t", "Z") for s in states):
            return
        time.sleep(0.001)
    raise AssertionError("the process did not stop")


def frozen_while_scanning(script, env, root):
    """Starts a one-thread scan of root and freezes it (SIGSTOP) at a moment
    it holds a folder below root open, so that a signal sent now is known to
    arrive while the walk runs however the machine schedules us. None if the
    scan ended before it could be caught."""
    p = subprocess.Popen([script, "scan", "--threads", "1", root], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 60
    while p.poll() is None and time.monotonic() < deadline:
        if scanning(p.pid, root):
            p.send_signal(signal.SIGSTOP)
            wait_stopped(p.pid)
            if scanning(p.pid, root):
                return p
            p.send_signal(signal.SIGCONT)
        time.sleep(0.001)
    p.kill()
    p.communicate()
    return None


@pytest.mark.parametrize("signo,status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_signal_stops_the_scan_prints_and_saves(script, env, big_tree, signo, status):
    for _ in range(5):
        p = frozen_while_scanning(script, env, big_tree)
        if p:
            break
    assert p, "never caught the scan with a folder open"
    p.send_signal(signo)
    p.send_signal(signal.SIGCONT)
    out, err = p.communicate(timeout=120)
    assert p.returncode == status, err
    assert err == b""
    first = out.split(b"\n", 1)[0]
    assert first.endswith(os.fsencode(big_tree) + b"  (incomplete: scan stopped)"), first
    shown = run(script, env, "show", big_tree)
    assert shown.returncode == 0
    assert shown.stdout == out


def test_closed_standard_output_is_no_crash(script, env, data):
    p = subprocess.Popen([script, "scan", "--top", "100", data], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    p.stdout.close()
    err = p.stderr.read()
    p.wait(timeout=120)
    assert p.returncode == 0, err
    assert err == b""
    assert len(saved_scans(env["TALLMAP_CACHE_DIR"])) == 1


@pytest.mark.parametrize("args,message", [
    (["scan"], "scan needs a PATH"),
    (["show"], "show needs a PATH"),
    (["scan", "--threads", "0", "."], "--threads must be a number from 1 to 4294967295"),
    (["scan", "--top", "65536", "."], "--top must be a number from 0 to 65535"),
    (["scan", "--reader", "fast", "."], "--reader must be auto or portable"),
    (["--json", "scan", "."], "--json must come after scan"),
    (["--bogus"], "unknown option --bogus"),
])
def test_usage_errors_end_with_status_two(script, env, args, message):
    r = run(script, env, *args)
    assert r.returncode == 2
    assert r.stdout == b""
    first, more = r.stderr.decode().split("\n", 1)
    assert first == "tallmap: " + message
    assert more.startswith("Run `tallmap") and more.endswith(" --help` for more.\n"), more


def test_help_and_version(script, env):
    v = run(script, env, "--version")
    assert (v.returncode, v.stdout, v.stderr) == (0, b"tallmap 0.2.0\n", b"")
    h = run(script, env, "scan", "--help")
    assert h.returncode == 0
    assert b"--threads THREADS" in h.stdout and b"--top TOP" in h.stdout
    assert b"--reader" not in h.stdout and b"--stop-after" not in h.stdout


def test_hidden_options_work(script, env, data):
    r = run(script, env, "scan", "--reader", "portable", "--stop-after", "1", data)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split(b"\n", 1)[0].endswith(b"(incomplete: scan stopped)")
    full = run(script, env, "scan", "--reader", "portable", data)
    assert b"incomplete" not in full.stdout


def test_log_file(script, env, data, tmp_dir):
    env["TALLMAP_LOG"] = os.path.join(tmp_dir, "no", "such", "dir.log")
    r = run(script, env, "scan", data)
    assert r.returncode == 0
    assert r.stderr.startswith(b"tallmap: cannot log to " + os.fsencode(env["TALLMAP_LOG"]))
    assert r.stderr.endswith(b": No such file or directory (os error 2)\n")
    log = os.path.join(tmp_dir, "tallmap.log")
    with open(log, "wb") as f:
        f.write(b"kept\n")
    env["TALLMAP_LOG"] = log
    r = run(script, env, "scan", data)
    assert (r.returncode, r.stderr) == (0, b"")
    with open(log, "rb") as f:
        assert f.read().startswith(b"kept\n")


def test_cli_rejects_an_argv_that_is_not_a_sequence(monkeypatch):
    monkeypatch.setattr(sys, "argv", "tallmap")
    with pytest.raises(TypeError):
        tallmap._cli()
    monkeypatch.setattr(sys, "argv", ["tallmap", 3])
    with pytest.raises(TypeError):
        tallmap._cli()


def test_log_that_is_a_fifo_without_reader_does_not_hang(script, env, data, tmp_dir):
    fifo = os.path.join(tmp_dir, "log.fifo")
    os.mkfifo(fifo)
    env["TALLMAP_LOG"] = fifo
    r = subprocess.run([script, "scan", data], capture_output=True, env=env, timeout=30)
    assert r.returncode == 0
    assert r.stderr == (b"tallmap: cannot log to " + os.fsencode(fifo)
                        + b": No such device or address (os error 6)\n")
    assert os.fsencode(data) in r.stdout


def test_progress_line_on_a_terminal_only(script, env, big_tree):
    import pty
    master, slave = pty.openpty()
    p = subprocess.Popen([script, "scan", "--threads", "1", big_tree], env=env,
                         stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    err = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO once the process is gone
            break
        if not chunk:
            break
        err += chunk
    out, _ = p.communicate(timeout=120)
    os.close(master)
    assert p.returncode == 0
    assert err.startswith(b"\r\x1b[Kscanning: "), err[:80]
    assert b" folders, " in err
    assert err.endswith(b"\r\x1b[K"), err[-80:]
    assert b"scanning" not in out
    piped = run(script, env, "scan", "--threads", "1", big_tree)
    assert (piped.returncode, piped.stderr) == (0, b"")
    assert piped.stdout == out


def test_a_second_signal_ends_a_scan_that_has_not_stopped(script, env, big_tree):
    for _ in range(5):
        p = frozen_while_scanning(script, env, big_tree)
        if p:
            break
    assert p, "never caught the scan with a folder open"
    # Both arrive before the walk can look at the stop flag again.
    p.send_signal(signal.SIGINT)
    p.send_signal(signal.SIGTERM)
    p.send_signal(signal.SIGCONT)
    p.communicate(timeout=120)
    assert p.returncode in (-signal.SIGINT, -signal.SIGTERM), p.returncode
