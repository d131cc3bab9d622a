#!/usr/bin/env python3
"""Memory of a live scan nobody reads, while the disk keeps changing.

usage: bench_unread.py [DEST] [--files N] [--rate R] [--seconds S]

Builds DEST once with ../shared/bench/make_tree.py (200,000 files by
default, about 58,000 folders), then, in a fresh Python process, starts
`tallmap.live(DEST)`, reads it up to `Ready` and then reads nothing more,
while this script makes R changes a second (a file written, a folder made
or removed, spread over the tree) for S seconds. Every change is relisted
and reported as a `Changed` that carries a whole tree; unread ones fold
into one, so the process should stay at about the size it had at `Ready`
plus a tree or two. Prints the resident set at `Ready`, every ten seconds,
and at the end.
"""
import argparse
import os
import random
import subprocess
import sys
import time

MAKE_TREE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared",
                         "bench", "make_tree.py")

CHILD = r"""
import sys, time, tallmap
def rss_mib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
lv = tallmap.live(sys.argv[1], interval=0.1)
for ev in lv:
    if isinstance(ev, tallmap.Event.Ready):
        break
print(f"ready {rss_mib():.1f}", flush=True)
del ev
while True:
    line = sys.stdin.readline()
    if not line:
        break
    print(f"rss {rss_mib():.1f}", flush=True)
lv.close()
rest = list(lv)
changed = [e for e in rest if isinstance(e, tallmap.Event.Changed)]
print(f"unread {len(rest)} {len(changed)} {sum(len(e.changes) for e in changed)}", flush=True)
"""


def folders_of(root, limit):
    out = []
    for dirpath, dirnames, _ in os.walk(root):
        out.append(dirpath)
        if len(out) >= limit:
            break
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dest", nargs="?", default="/tmp/tallmap-bench-unread")
    ap.add_argument("--files", type=int, default=200_000)
    ap.add_argument("--rate", type=float, default=10.0)
    ap.add_argument("--seconds", type=float, default=60.0)
    a = ap.parse_args()
    if not os.path.isdir(a.dest):
        print(f"building {a.dest} ...", flush=True)
        subprocess.run([sys.executable, MAKE_TREE, a.dest, "--files", str(a.files)], check=True)
    folders = sum(1 for _ in os.walk(a.dest))
    spots = folders_of(a.dest, 5000)
    rnd = random.Random(1)
    child = subprocess.Popen([sys.executable, "-c", CHILD, a.dest], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    ready = float(child.stdout.readline().split()[1])
    print(f"{folders} folders; resident at Ready: {ready:.1f} MiB", flush=True)
    start = time.monotonic()
    next_report = 10.0
    made = []
    n = 0
    while time.monotonic() - start < a.seconds:
        n += 1
        spot = rnd.choice(spots)
        kind = n % 3
        if kind == 0:
            with open(os.path.join(spot, "bench-unread.tmp"), "ab") as f:
                f.write(b"u" * 4096)
        elif kind == 1 or not made:
            d = os.path.join(spot, f"bench-unread-{n}")
            os.mkdir(d)
            made.append(d)
        else:
            os.rmdir(made.pop(rnd.randrange(len(made))))
        elapsed = time.monotonic() - start
        if elapsed >= next_report:
            child.stdin.write("\n")
            child.stdin.flush()
            rss = float(child.stdout.readline().split()[1])
            print(f"{elapsed:5.1f} s, {n} changes: {rss:.1f} MiB", flush=True)
            next_report += 10.0
        time.sleep(max(0.0, n / a.rate - (time.monotonic() - start)))
    child.stdin.write("\n")
    child.stdin.flush()
    end = float(child.stdout.readline().split()[1])
    child.stdin.close()
    _, events, changed, changes = child.stdout.readline().split()
    child.wait()
    for d in made:
        os.rmdir(d)
    for spot in spots:
        try:
            os.unlink(os.path.join(spot, "bench-unread.tmp"))
        except FileNotFoundError:
            pass
    print(f"after {a.seconds:.0f} s at {a.rate:g} changes a second: {end:.1f} MiB "
          f"(at Ready {ready:.1f} MiB); left unread: {events} events, {changed} Changed "
          f"listing {changes} folders")


if __name__ == "__main__":
    main()
