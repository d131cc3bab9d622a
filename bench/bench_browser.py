#!/usr/bin/env python3
"""Time to the first browsable frame of the terminal browser, its peak
memory, and how fast it answers keys while its first scan runs, on the
benchmark tree.

usage: bench_browser.py [DEST] [--tallmap CMD] [--only frame|keys]
                        [--key-gap SECONDS] [--max-keys N] [--key-runs N] [--verbose]

Runs `tallmap DEST` in a pseudo-terminal of 120x40 read through pyte.

Frame (twice: without a saved scan of DEST in a fresh cache, then with one,
made first with `tallmap scan`): the time from start until a frame shows the
root's folders (a header and at least one folder row), the time until the
first scan is done (the header no longer says "scanning"), and the process's
peak resident memory (VmHWM) from start until 3 s after that, which covers
saving the finished tree. Targets: first frame with a
saved scan <= 0.2 s; without, within one interval of start; peak <= 64 MB.

Keys (each run in another fresh cache, so the first scan walks the whole
tree): from the first frame on, while the header still says "scanning", "?"
opens the help screen and the next "?" closes it, one key every --key-gap
seconds after the previous answer.
Each key is timed from its write to the pseudo-terminal until the screen
shows its answer (the help screen's "keys" title, or the browser's header
again), so the figure includes the terminal emulator's parsing, as a user's
terminal would. The scan takes a few seconds, so the keys of --key-runs runs
are pooled. Reports the number of keys, their median, 90th percentile and
maximum.
"""
import argparse
import fcntl
import os
import pty
import re
import select
import shlex
import statistics
import struct
import subprocess
import tempfile
import termios
import time

import pyte


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


# A folder row of a column: size, share, then a name ending in "/".
FOLDER_ROW = re.compile(r"\d%\s+\S[^\n]*?/(\s|$)")


def browsable(rows):
    """A header, and at least one folder row in the columns (not merely the
    hint line, which holds "/" too)."""
    return bool(rows[0].strip()) and any(FOLDER_ROW.search(r) for r in rows[1:-2])


def run_once(argv, env, deadline=600, settle=3.0):
    """Seconds to the first browsable frame and to the end of the first
    scan, and the peak resident memory over the scan and `settle` seconds
    after it (the finished tree is saved then)."""
    screen = pyte.Screen(120, 40)
    stream = pyte.ByteStream(screen)
    pid, fd = pty.fork()
    if pid == 0:
        os.execvpe(argv[0], argv, env)
    os.set_blocking(fd, False)
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 120, 0, 0))
    start = time.perf_counter()
    first = done = None
    end = start + deadline
    while time.perf_counter() < end:
        r, _, _ = select.select([fd], [], [], 0.01)
        if r:
            try:
                stream.feed(os.read(fd, 1 << 16))
            except OSError:
                break
        rows = screen.display
        if first is None and browsable(rows):
            first = time.perf_counter() - start
        if done is None and first is not None and "scanning" not in rows[0] and browsable(rows):
            done = time.perf_counter() - start
            end = min(end, time.perf_counter() + settle)
    peak = peak_kib(pid)
    os.write(fd, b"q")
    os.waitpid(pid, 0)
    os.close(fd)
    return first, done, peak


class Pty:
    """A command in a 120x40 pseudo-terminal, its output fed to pyte."""

    def __init__(self, argv, env):
        self.screen = pyte.Screen(120, 40)
        self.stream = pyte.ByteStream(self.screen)
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execvpe(argv[0], argv, env)
        os.set_blocking(self.fd, False)
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 120, 0, 0))

    def header(self):
        return self.screen.display[0]

    def read_until(self, cond, deadline):
        """Feeds output to the screen until cond() holds; returns the
        perf_counter time of the read that made it hold, or None when
        `deadline` (a perf_counter time) passed first or the program ended."""
        while time.perf_counter() < deadline:
            if cond():
                return time.perf_counter()
            r, _, _ = select.select([self.fd], [], [], 0.002)
            if r:
                try:
                    data = os.read(self.fd, 1 << 16)
                except OSError:
                    return None
                if not data:
                    return None
                self.stream.feed(data)
        return None

    def pause(self, seconds):
        """Keeps reading (so the program never blocks on a full terminal)."""
        self.read_until(lambda: False, time.perf_counter() + seconds)

    def quit(self):
        os.write(self.fd, b"\x03")  # Ctrl+C: quits on every screen, help included
        os.waitpid(self.pid, 0)
        os.close(self.fd)


def key_latency(argv, env, gap, max_keys, deadline=600):
    """Times "?" pairs while the first scan runs; returns (seconds from
    start when sent, latency in seconds) per key and whether the scan was
    still running when the last was sent."""
    p = Pty(argv, env)
    start = time.perf_counter()
    end = start + deadline
    browser = lambda: p.header().strip() != "" and not p.header().startswith("keys")
    if p.read_until(browser, end) is None:
        p.quit()
        raise SystemExit("the browser never drew its first frame")
    took = []
    while len(took) < max_keys and "scanning" in p.header() and time.perf_counter() < end:
        for answer in (lambda: p.header().startswith("keys"), browser):
            sent = time.perf_counter()
            os.write(p.fd, b"?")
            shown = p.read_until(answer, sent + 60)
            if shown is None:
                p.quit()
                raise SystemExit(f"no answer to key {len(took) + 1} within 60 s")
            took.append((sent - start, shown - sent))
            p.pause(gap)
    still_scanning = "scanning" in p.header()
    p.quit()
    return took, still_scanning


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dest", nargs="?", default="/tmp/tallmap-bench-tree")
    ap.add_argument("--tallmap", default="tallmap")
    ap.add_argument("--only", choices=("frame", "keys"))
    ap.add_argument("--key-gap", type=float, default=0.1, help="seconds between keys (default 0.1)")
    ap.add_argument("--max-keys", type=int, default=400, help="per run")
    ap.add_argument("--key-runs", type=int, default=5, help="runs of the key measurement (default 5)")
    ap.add_argument("--verbose", action="store_true", help="print every key's time")
    a = ap.parse_args()
    tm = shlex.split(a.tallmap)
    print(f"load average {os.getloadavg()[0]:.2f}, {os.cpu_count()} cores")
    if a.only != "keys":
        with tempfile.TemporaryDirectory(prefix="bench-browser-cache-") as cache:
            env = dict(os.environ, TALLMAP_CACHE_DIR=cache, TERM="xterm-256color")
            first, done, peak = run_once(tm + [a.dest], env)
            print(f"no saved scan: first frame {first:.2f} s, scan done {done:.2f} s, peak {peak / 1024:.1f} MiB")
            subprocess.run(tm + ["scan", a.dest], env=env, check=True, stdout=subprocess.DEVNULL)
            first, done, peak = run_once(tm + [a.dest], env)
            print(f"saved scan:    first frame {first:.2f} s, scan done {done:.2f} s, peak {peak / 1024:.1f} MiB")
    if a.only != "frame":
        took, still = [], 0
        for _ in range(a.key_runs):
            with tempfile.TemporaryDirectory(prefix="bench-browser-keys-") as cache:
                env = dict(os.environ, TALLMAP_CACHE_DIR=cache, TERM="xterm-256color")
                run, running = key_latency(tm + [a.dest], env, a.key_gap, a.max_keys)
            took += run
            still += running
            if a.verbose:
                print("each key, sent at (s from start): answered in (ms):",
                      "  ".join(f"{at:.2f}:{x * 1000:.0f}" for at, x in run))
        if not took:
            print("keys during the first scan: none sent, the scan was over before the first frame")
            return
        ms = sorted(x * 1000 for _, x in took)
        print(f"keys during the first scan: {len(ms)} keys in {a.key_runs} runs, "
              f"median {statistics.median(ms):.1f} ms, 90th percentile {ms[int(0.9 * (len(ms) - 1))]:.1f} ms, "
              f"max {ms[-1]:.1f} ms" + (f" ({still} runs still scanning at their last key)" if still else ""))


if __name__ == "__main__":
    main()
