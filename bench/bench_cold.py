#!/usr/bin/env python3
"""Time whole scans of the benchmark tree on a cold disk.

usage: bench_cold.py [DEST] [--runs R] [--tallmap CMD] [--threads 4,16,64] [--floor BIN]

Drops the page cache (as root: sync; echo 3 > /proc/sys/vm/drop_caches)
before every run, then times `du -sx`, `tallmap scan` in automatic mode and
`tallmap scan --threads N` for each N, best of R runs each, and prints wall
times and the ratios the engine is judged by: automatic against the best
fixed count, and automatic against du. Then one warm pass of each (cache
kept) for comparison. With --floor (the `walk_main` benchmark target: a
bare two-thread walk that records nothing) the floor is timed too and the
warm ratio of the automatic scan to it is printed. Skips with a message when the cache cannot be
dropped (not root, or a container that forbids it).
"""
import argparse
import os
import shlex
import subprocess
import sys
import tempfile
import time

DROP = "/proc/sys/vm/drop_caches"


def drop_caches():
    os.sync()
    with open(DROP, "w") as f:
        f.write("3\n")


def can_drop():
    try:
        drop_caches()
        return True
    except OSError as e:
        print(f"bench_cold: cannot drop the page cache ({e}); skipping", file=sys.stderr)
        return False


def timed(argv, env, cold):
    if cold:
        drop_caches()
    t = time.perf_counter()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   env=env)
    return time.perf_counter() - t


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dest", nargs="?", default="/tmp/tallmap-bench-tree")
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--tallmap", default="tallmap", help="the command to time")
    ap.add_argument("--threads", default="4,16,64")
    ap.add_argument("--floor", help="bare walk binary (walk_main) to time as the floor")
    a = ap.parse_args()
    if not os.path.isdir(a.dest):
        sys.exit(f"bench_cold: {a.dest} is missing; bench_scan.py builds it")
    if not can_drop():
        return
    cache = tempfile.mkdtemp(prefix="bench-cold-cache-")
    env = dict(os.environ, TALLMAP_CACHE_DIR=cache)
    env.pop("TALLMAP_LOG", None)
    tm = shlex.split(a.tallmap)
    commands = [("du -sx", ["du", "-sx", a.dest]),
                ("tallmap scan (automatic)", tm + ["scan", a.dest])]
    for n in a.threads.split(","):
        commands.append((f"tallmap scan --threads {n}", tm + ["scan", "--threads", n, a.dest]))
    if a.floor:
        commands.append(("bare walk, 2 threads", [a.floor, a.dest, "2"]))
    print(f"load average {os.getloadavg()[0]:.2f}, {os.cpu_count()} cores, {a.runs} run(s) each")
    results = {}
    for cold in (True, False):
        label = "cold" if cold else "warm"
        for name, argv in commands:
            if not cold:
                timed(argv, env, False)  # warm the cache for this one
            best = min(timed(argv, env, cold) for _ in range(a.runs))
            results[(label, name)] = best
            print(f"{label:4}  {name:32} {best:8.2f} s", flush=True)
    for label in ("cold", "warm"):
        auto = results[(label, "tallmap scan (automatic)")]
        fixed = min(v for (l, n), v in results.items() if l == label and "--threads" in n)
        du = results[(label, "du -sx")]
        line = f"{label}: automatic / best fixed = {auto / fixed:.2f}, automatic / du = {auto / du:.2f}"
        if a.floor:
            line += f", automatic / bare walk = {auto / results[(label, 'bare walk, 2 threads')]:.2f}"
        print(line)


if __name__ == "__main__":
    main()
