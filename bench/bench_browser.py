#!/usr/bin/env python3
"""Time to the first browsable frame of the terminal browser, and its peak
memory, on the benchmark tree.

usage: bench_browser.py [DEST] [--tallmap CMD]

Runs `tallmap DEST` in a pseudo-terminal of 120x40 read through pyte, twice:
with a saved scan of DEST in a fresh cache (made first with `tallmap scan`),
and without one. Reports the time from start until a frame shows the root's
folders (a header and at least one folder row), the time until the first
scan is done (the header no longer says "scanning"), and the process's peak
resident memory (VmHWM) at that point. Targets: first frame with a saved
scan <= 0.2 s; without, within one interval of start; peak <= 64 MB.
"""
import argparse
import os
import pty
import select
import shlex
import subprocess
import sys
import tempfile
import time

import pyte


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def run_once(argv, env, deadline=600):
    screen = pyte.Screen(120, 40)
    stream = pyte.ByteStream(screen)
    pid, fd = pty.fork()
    if pid == 0:
        os.execvpe(argv[0], argv, env)
    os.set_blocking(fd, False)
    import fcntl, struct, termios
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 120, 0, 0))
    start = time.perf_counter()
    first = done = None
    peak = 0
    while time.perf_counter() - start < deadline:
        r, _, _ = select.select([fd], [], [], 0.01)
        if r:
            try:
                stream.feed(os.read(fd, 1 << 16))
            except OSError:
                break
        rows = screen.display
        body = "\n".join(rows[1:])
        if first is None and rows[0].strip() and "/" in body:
            first = time.perf_counter() - start
        if first is not None and "scanning" not in rows[0] and "/" in body:
            done = time.perf_counter() - start
            peak = peak_kib(pid)
            break
    os.write(fd, b"q")
    os.waitpid(pid, 0)
    os.close(fd)
    return first, done, peak


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dest", nargs="?", default="/tmp/tallmap-bench-tree")
    ap.add_argument("--tallmap", default="tallmap")
    a = ap.parse_args()
    tm = shlex.split(a.tallmap)
    cache = tempfile.mkdtemp(prefix="bench-browser-cache-")
    env = dict(os.environ, TALLMAP_CACHE_DIR=cache, TERM="xterm-256color")
    first, done, peak = run_once(tm + [a.dest], env)
    print(f"no saved scan: first frame {first:.2f} s, scan done {done:.2f} s, peak {peak / 1024:.1f} MiB")
    subprocess.run(tm + ["scan", a.dest], env=env, check=True, stdout=subprocess.DEVNULL)
    first, done, peak = run_once(tm + [a.dest], env)
    print(f"saved scan:    first frame {first:.2f} s, scan done {done:.2f} s, peak {peak / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
